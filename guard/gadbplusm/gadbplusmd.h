// The package's trace switch and trace writer.
#pragma once

#include <atomic>
#include <string_view>

namespace gadbplusm {

// Switches the trace lines on. Off at start; the guard never sets it (tests
// and debugging sessions do).
extern std::atomic<bool> debugFlag;

// Writes "[DEBUG] [gadbplus] " + msg as one line of the process-wide log
// stream when debugFlag is set; nothing otherwise.
void debugLog(std::string_view msg);

}  // namespace gadbplusm
