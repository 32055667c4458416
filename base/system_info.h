// Facts about the running process and its system.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// The system's message for an error code, in US English where the system
// has it (FormatMessageW with English US on Windows, strerror on POSIX),
// without a trailing line break.
std::string systemErrorText(uint32_t code);

// The code of the last failed system call (GetLastError / errno).
uint32_t lastSystemError();

// The full path of the running executable, as the system reports it.
Result<std::string> executablePath();

// The arguments of the running process as the system holds them, program
// first, in UTF-8 (on Windows the wide command line split by the rules of
// CommandLineToArgvW, so no text is lost to the ANSI code page).
std::vector<std::string> processArguments();

// The directory part of a path (everything before the last separator, "\\"
// or "/"); "" when the path has none.
std::string directoryOf(const std::string& path);

// The current working directory; an error when it cannot be read.
Result<std::string> currentDirectory();

// An environment variable; `found` tells an empty value from a missing one.
std::string getEnv(const std::string& name, bool* found = nullptr);

// Local time as "YYYY-MM-DD HH:MM:SS" (dateSep "-") or "YYYY/MM/DD HH:MM:SS".
std::string localTimeText(char dateSep = '-');

}  // namespace base
