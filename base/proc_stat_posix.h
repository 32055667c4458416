// The start time in a /proc/<pid>/stat line, for the POSIX sides of
// process_start.h and process_command_line.h.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace base {

// "pid (name) state ppid ...": the start time, in clock ticks since boot,
// or nothing when the line is not one.
std::optional<uint64_t> startTimeFromProcStat(std::string_view stat);

}  // namespace base
