// Command line of the guard: the two mode switches, the restart marker, the
// run-mode text and the help text.
#pragma once

#include <string>
#include <vector>

// Process-wide mode flags. Written only by the option parser, before any
// other task exists, and only read afterwards (hence no lock).
extern bool isConsoleMode;
extern bool isLogEnabled;

namespace guard {

// The process arguments after the program path, as UTF-8. main() stores
// them once at start; everything else reads them from here.
void setProcessArguments(std::vector<std::string> args);
const std::vector<std::string>& processArguments();

struct ParsedOptions {
  bool console = false;
  bool log = false;
  bool help = false;  // a help switch was met; later arguments were not looked at
};

// The switch scan without side effects: exact, case-sensitive matches, left
// to right, stopping at the first help switch.
ParsedOptions parseOptions(const std::vector<std::string>& args);

// True when an argument is exactly "-restarted" or "restart".
bool hasRestartMarker(const std::vector<std::string>& args);

// The 32 lines of the help, each with its line break.
std::string helpText();

}  // namespace guard

// Sets the mode flags from the process arguments; a help switch prints the
// help and ends the process with exit code 0.
void parseCommandLineArgs();

bool hasRestartFlag();

// "控制台模式" or "守护进程模式".
std::string getRunMode();

void showHelp();
