// Stands in for the desktop application: records that it started, then runs
// until it is killed. The record is one line, fields separated by tabs:
//   <pid> TAB <working directory> TAB <argv[0]> [TAB <argv[1]> ...]
// appended to %DUMMY_APP_LOG%, by default dummy_app_started.txt beside the
// program.
//
// With %DUMMY_APP_SAVE% set to a file name (relative to the working
// directory), it saves that file over and over while it runs, the way
// applications save their state: the new content into "<name>.tmp", then
// that file moved over "<name>". Each save holds its number.
#include "testprog.h"

namespace {

void saveForever(const std::wstring& name) {
  const std::wstring temporary = name + L".tmp";
  for (unsigned long n = 1;; ++n) {
    const std::string content = "saved by the application, save " + std::to_string(n) + "\n";
    base::ScopedWinHandle h(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                        FILE_ATTRIBUTE_NORMAL, nullptr));
    DWORD written = 0;
    if (h && WriteFile(h.get(), content.data(), (DWORD)content.size(), &written, nullptr)) {
      h.close();
      MoveFileExW(temporary.c_str(), name.c_str(), MOVEFILE_REPLACE_EXISTING);
    }
    Sleep(1);
  }
}

}  // namespace

int wmain() {
  using namespace testprog;
  std::vector<std::wstring> args = arguments();
  wchar_t cwd[32768];
  DWORD n = GetCurrentDirectoryW(32768, cwd);
  std::string line = std::to_string(GetCurrentProcessId()) + "\t" + utf8(std::wstring(cwd, n < 32768 ? n : 0));
  for (const std::wstring& a : args) line += "\t" + utf8(a);
  std::wstring log = envOr(L"DUMMY_APP_LOG", folderOf(ownPath()) + L"\\dummy_app_started.txt");
  if (!appendLine(log, line)) return 2;
  const std::wstring save = envOr(L"DUMMY_APP_SAVE", L"");
  if (!save.empty()) saveForever(save);
  Sleep(INFINITE);
  return 0;
}
