// Holds one file open without sharing (share mode 0: nobody else may read,
// write, rename or delete it) until killed, like an editor or a virus
// scanner that has a file locked. Records "<pid> TAB opened" to the file in
// %HOLD_FILE_LOG% once it holds the file, or "<pid> TAB failed <code>".
//
// Usage: hold_file.exe PATH
#include "../../tools/testprogs/testprog.h"

int wmain() {
  using namespace testprog;
  std::vector<std::wstring> args = arguments();
  std::wstring log = envOr(L"HOLD_FILE_LOG", folderOf(ownPath()) + L"\\hold_file.txt");
  if (args.size() != 2) return 2;
  base::ScopedWinHandle h(CreateFileW(args[1].c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL, nullptr));
  std::string pid = std::to_string(GetCurrentProcessId());
  if (!h) {
    appendLine(log, pid + "\tfailed " + std::to_string(GetLastError()));
    return 1;
  }
  appendLine(log, pid + "\topened");
  Sleep(INFINITE);
  return 0;
}
