// What another process was started with: its command line, as the system
// keeps it for the process, split into arguments. It tells what a process
// was started to do (the port an adb server was told to listen on) where
// its name alone does not.
// Windows implementation in process_command_line_win32.cpp, POSIX in
// process_command_line_posix.cpp.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace base {

struct ProcessCommandLine {
  // When the process began (process_start.h), read through the same handle
  // as the arguments, so that both belong to one process even when its id
  // is given to another meanwhile. Nothing when the system did not say.
  std::optional<uint64_t> started;
  // Its arguments, program first, split as the process itself would split
  // them (Windows: by the rules of CommandLineToArgvW); nothing when they
  // may not be read (Windows before 8.1 reads them from the process's
  // memory, which elevated processes and those of other users refuse) or
  // the process has gone.
  std::optional<std::vector<std::string>> arguments;
};

ProcessCommandLine processCommandLine(int pid);

}  // namespace base
