// Stands in for the desktop application: records that it started, then runs
// until it is killed. The record is one line, fields separated by tabs:
//   <pid> TAB <working directory> TAB <argv[0]> [TAB <argv[1]> ...]
// appended to %DUMMY_APP_LOG%, by default dummy_app_started.txt beside the
// program.
#include "testprog.h"

int wmain() {
  using namespace testprog;
  std::vector<std::wstring> args = arguments();
  wchar_t cwd[32768];
  DWORD n = GetCurrentDirectoryW(32768, cwd);
  std::string line = std::to_string(GetCurrentProcessId()) + "\t" + utf8(std::wstring(cwd, n < 32768 ? n : 0));
  for (const std::wstring& a : args) line += "\t" + utf8(a);
  std::wstring log = envOr(L"DUMMY_APP_LOG", folderOf(ownPath()) + L"\\dummy_app_started.txt");
  if (!appendLine(log, line)) return 2;
  Sleep(INFINITE);
  return 0;
}
