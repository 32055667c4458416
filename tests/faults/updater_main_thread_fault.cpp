// The updater's run sequence with a fault on the main thread while the
// update task is busy: the task writes log lines and progress posts without
// pause, and once it has written a few hundred lines the main thread throws.
// The process must end at once with exit code 2, with a complete log and
// without static teardown. An exit handler registered here records that
// teardown ran by creating "static_teardown.txt" in the folder.
//
// Usage: updater_main_thread_fault FOLDER     (the log goes into FOLDER)
//
// Built for the tests only (natively and for Wine); the shipped updater has
// no way to inject a fault.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/files.h"
#include "base/system_info.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/run.h"
#include "updater/ui.h"

namespace {

constexpr int kLinesBeforeFault = 300;

std::string folder;
std::atomic<int> taskLines{0};

void recordTeardown() {
  auto marker = base::createFile(updater::joinPath(folder, "static_teardown.txt"));
  if (marker.ok()) (void)marker.value->write("static teardown ran\n", 20);
}

}  // namespace

int main() {
  std::vector<std::string> args = base::processArguments();
  if (args.size() != 2) return 64;
  folder = args[1];
  std::atexit(recordTeardown);

  updater::RunHooks hooks;
  hooks.pause = [](std::chrono::milliseconds) {};
  hooks.update = [](const std::string&, const std::string&) {
    // Busy until the process is ended for it; the bound only keeps a broken
    // run from going on for ever.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; std::chrono::steady_clock::now() < deadline; ++i) {
      updater::logMsg("task line %d", i);
      updater::postUIUpdate(i % 101, "updater.extractProgress", i % 101);
      taskLines.fetch_add(1);
    }
    return base::Error::New("the update task was not ended");
  };
  hooks.whileTaskRuns = [] {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (taskLines.load() < kLinesBeforeFault && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    throw std::runtime_error("injected fault on the main thread");
  };
  return updater::runUpdater({"--update", folder, "main.exe"}, hooks);
}
