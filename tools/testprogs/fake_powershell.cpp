// Stands in for powershell.exe, which Wine does not ship: appends one line
// to %FAKE_POWERSHELL_LOG% (by default powershell_calls.txt beside the
// program) holding its working directory and then each argument, separated
// by tabs, and exits 0. The test decodes the -EncodedCommand argument itself.
#include "testprog.h"

int wmain() {
  using namespace testprog;
  std::vector<std::wstring> args = arguments();
  wchar_t cwd[32768];
  DWORD n = GetCurrentDirectoryW(32768, cwd);
  std::string line = utf8(std::wstring(cwd, n < 32768 ? n : 0));
  for (size_t i = 1; i < args.size(); ++i) line += "\t" + utf8(args[i]);
  std::wstring log = envOr(L"FAKE_POWERSHELL_LOG", folderOf(ownPath()) + L"\\powershell_calls.txt");
  return appendLine(log, line) ? 0 : 2;
}
