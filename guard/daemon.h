// Daemon mode (the detached relaunch) and the graceful stop on signals.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

// Starts a detached copy of the program with the same arguments plus
// "-restarted" and ends the current process (0, or 1 on failure).
[[noreturn]] void restartProgram();

// Hides the console window in daemon mode; nothing in console mode.
void hideConsoleWindow();

// First step of the relaunched copy: ignore hang-up, say so.
void setupProcessIndependence();

// Registers the stop signals and starts the signal watcher.
void setupSignalHandling();

namespace guard {

// A queue with room for one signal: a signal that arrives while one is
// still pending is dropped.
class SignalSlot {
 public:
  // Never blocks; false when the slot was full and the signal was dropped.
  bool offer(int signal);
  int take();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<int> pending_;
};

// "interrupt", "terminated", "hangup", or "signal N".
std::string signalName(int signal);

// The arguments of the relaunched copy.
std::vector<std::string> restartArguments(const std::string& executable, const std::vector<std::string>& args);

// The watcher's stop sequence after `signal`: log, stop the refresh timer,
// close the log file, log again. The caller then ends the process.
void gracefulStop(int signal);

}  // namespace guard
