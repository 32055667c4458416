// Stands in for tasklist.exe, netstat.exe and taskkill.exe: the same program
// under each name. In the folder %FAKE_TOOLS_DIR% (default: its own) it
//   - appends "<tool>" and its arguments, tab separated, as a line to calls.txt,
//   - copies the bytes of <tool>.out, when present, to standard output as
//     they are,
//   - exits with the number in <tool>.exit (default 0).
// <tool> is the program's own file name without ".exe", in lower case.
#include <cwctype>
#include <cstdlib>

#include "testprog.h"

int wmain() {
  using namespace testprog;
  std::wstring self = ownPath();
  std::wstring tool = self.substr(self.find_last_of(L"\\/") + 1);
  for (wchar_t& c : tool) c = (wchar_t)std::towlower(c);
  if (tool.size() > 4 && tool.compare(tool.size() - 4, 4, L".exe") == 0) tool.resize(tool.size() - 4);
  std::wstring dir = envOr(L"FAKE_TOOLS_DIR", folderOf(self));

  std::vector<std::wstring> args = arguments();
  std::string line = utf8(tool);
  for (size_t i = 1; i < args.size(); ++i) line += "\t" + utf8(args[i]);
  appendLine(dir + L"\\calls.txt", line);

  std::string bytes;
  if (readFile(dir + L"\\" + tool + L".out", &bytes)) writeOut(bytes);
  std::string code;
  if (readFile(dir + L"\\" + tool + L".exit", &code)) return std::atoi(code.c_str());
  return 0;
}
