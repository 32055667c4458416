// Stands in for an application folder's adb.exe: appends its arguments,
// separated by single spaces, as one line to %DUMMY_ADB_LOG% (by default
// adb_calls.txt beside the program) and exits 0.
#include "testprog.h"

int wmain() {
  using namespace testprog;
  std::vector<std::wstring> args = arguments();
  std::string line;
  for (size_t i = 1; i < args.size(); ++i) line += (i > 1 ? " " : "") + utf8(args[i]);
  std::wstring log = envOr(L"DUMMY_ADB_LOG", folderOf(ownPath()) + L"\\adb_calls.txt");
  return appendLine(log, line) ? 0 : 2;
}
