// Process entry of the native build.
#include <string>
#include <thread>
#include <vector>

#include "updater/run.h"
#include "updater/update.h"

int main(int argc, char** argv) {
  // Skips the program name; with argc 0 there is none, and argv + 1 would lie past the end of the
  // range.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  updater::RunHooks hooks;
  hooks.update = updater::performUpdate;
  hooks.pause = [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); };
  return updater::runUpdater(args, hooks);
}
