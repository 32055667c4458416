// Prints its arguments (after the program name), one per line in UTF-8, as
// the system's own parser (CommandLineToArgvW over GetCommandLineW) splits
// the command line it received.
#include "testprog.h"

int wmain() {
  using namespace testprog;
  std::vector<std::wstring> args = arguments();
  std::string out;
  for (size_t i = 1; i < args.size(); ++i) out += utf8(args[i]) + "\n";
  writeOut(out);
  return 0;
}
