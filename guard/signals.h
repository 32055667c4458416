// Stop signals: interrupt, termination and hang-up, from console control
// events on Windows (signals_win32.cpp) and real signals on POSIX
// (signals_posix.cpp).
#pragma once

namespace guard::signals {

inline constexpr int kHangup = 1;
inline constexpr int kInterrupt = 2;
inline constexpr int kTerminate = 15;

// Routes the three signals to `deliver`, which must return quickly (it only
// queues). On Windows a close, log-off or shut-down event does not return to
// the system after delivering, so the process lives until the watcher ends it.
void install(void (*deliver)(int signal));

// Ignores hang-up until install() takes it over.
void ignoreHangup();

}  // namespace guard::signals
