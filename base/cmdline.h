// Windows command-line quoting: the exact inverse of CommandLineToArgvW, so
// that every argument, spaces, quotes and trailing backslashes included,
// arrives in the child unchanged.
#pragma once

#include <string>
#include <vector>

namespace base {

// One argument quoted for a Windows command line; left bare when it needs no
// quotes (not empty, no space, tab, line feed, vertical tab or quote).
std::string quoteWindowsArg(const std::string& arg);

// The program and its arguments joined with spaces, each quoted as above.
std::string buildWindowsCommandLine(const std::vector<std::string>& argv);

// Splits a command line by the rules of CommandLineToArgvW (the first word
// by the program-name rules, the rest by the argument rules).
std::vector<std::string> splitWindowsCommandLine(const std::string& commandLine);

}  // namespace base
