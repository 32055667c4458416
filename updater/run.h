// The updater's run sequence: command line, log, language, window, the
// update task beside the message loop, and the exit code.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace updater {

// Exit codes of the process.
constexpr int kExitCompleted = 0;
constexpr int kExitFailed = 1;  // no window, or the update returned an error
constexpr int kExitFault = 2;   // an unexpected fault on either thread

struct LaunchTarget {
  std::string workDir;
  std::string exeName;
};

// Decides the application folder and executable name from the words after
// the program name. "--update" counts only as the first word, exactly so;
// `currentDir` stands in for the folder where the keyword form leaves it
// empty.
LaunchTarget parseCommandLine(const std::vector<std::string>& args, const std::string& currentDir);

// What the run sequence calls out to, so tests can replace the update and
// the pause after a failure.
struct RunHooks {
  std::function<base::Error(const std::string& workDir, const std::string& exeName)> update;
  std::function<void(std::chrono::milliseconds)> pause;
  // How long a failure stays on screen before the window closes.
  std::chrono::milliseconds failurePause{5000};
  // Called on the main thread once the update task runs, just before the
  // message loop. The program leaves it empty; tests put a fault on the
  // main thread through it.
  std::function<void()> whileTaskRuns;
};

// The whole run on the calling thread, which must be the process's main
// thread: it creates the window and pumps its messages. Returns the exit
// code, except after a fault on the main thread while the update task runs:
// then the log is closed and the process ends at once with kExitFault.
int runUpdater(const std::vector<std::string>& args, const RunHooks& hooks);

}  // namespace updater
