// Writes an update archive over an existing folder once, both halves as an
// update runs them (staging, then placing), each timed. bench/run.sh times
// the whole run beside unzip and bsdtar and reads its peak memory.
//
// Usage: extract_bench [--no-flush] ARCHIVE FOLDER
//   --no-flush  the staged files are not flushed to the disk (to show what
//               the flushes cost)
// Prints "stage <seconds> place <seconds>".
#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "updater/writing/placing.h"
#include "updater/writing/staging.h"

int main(int argc, char** argv) {
  const bool noFlush = argc == 4 && std::strcmp(argv[1], "--no-flush") == 0;
  if (argc != 3 && !noFlush) {
    std::fprintf(stderr, "usage: extract_bench [--no-flush] ARCHIVE FOLDER\n");
    return 2;
  }
  updater::StagingOptions options;
  options.flush = !noFlush;
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto staged = updater::stageUpdate(argv[argc - 2], argv[argc - 1], options);
  if (!staged.ok()) {
    std::fprintf(stderr, "%s\n", staged.err.message().c_str());
    return 1;
  }
  const auto stagedAt = Clock::now();
  auto placed = updater::placeUpdate(*staged.value);
  if (!placed.ok()) {
    std::fprintf(stderr, "%s\n", placed.err.message().c_str());
    return 1;
  }
  const std::chrono::duration<double> stage = stagedAt - start, place = Clock::now() - stagedAt;
  std::printf("stage %.4f place %.4f\n", stage.count(), place.count());
  return 0;
}
