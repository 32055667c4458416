// When a process began, as the system records it for a process id: what
// tells a process from a later one that was given the same id after the
// first ended (Windows gives ids again soon).
// Windows implementation in process_start_win32.cpp, POSIX in
// process_start_posix.cpp.
#pragma once

#include <cstdint>
#include <optional>

namespace base {

// The start of the process that holds `pid` now (also one that has ended
// but holds its id still: not yet waited for, or a handle to it open), in
// the system's own units: equal for one process whoever asks and whenever,
// different for two processes that held the id one after the other.
// Nothing when there is no such process or it may not be looked at.
std::optional<uint64_t> processStartTime(int pid);

}  // namespace base
