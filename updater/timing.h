// The fixed pauses and time limits of the update procedure, in one place so
// that tests can shorten them (the procedure itself never changes them).
#pragma once

#include <chrono>

namespace updater {

struct ProcedureTiming {
  std::chrono::milliseconds childTimeLimit{10000};    // one hidden child run
  std::chrono::milliseconds afterKillByName{300};     // after taskkill of the application
  std::chrono::milliseconds afterKillAdb{500};        // after ending adb
  std::chrono::milliseconds beforeLaunch{500};        // "starting" shown before the launch
  std::chrono::milliseconds afterComplete{1500};      // "complete" shown before the window closes
  std::chrono::milliseconds lockedRetryPause{100};    // between attempts at a locked file
  int lockedRetryAttempts = 10;
};

// The process-wide values; tests may change them before an update starts.
ProcedureTiming& procedureTiming();

// Blocks the calling thread for `d` (nothing for zero or less).
void pauseFor(std::chrono::milliseconds d);

}  // namespace updater
