// Writes an update archive over an existing folder once, as an update runs
// it (staging, the look at the waiting files, placing), each part timed.
// bench/run.sh times the whole run beside unzip and bsdtar and reads its
// peak memory.
//
// Usage: extract_bench [--no-flush | --flush-each] [--threads N] ARCHIVE FOLDER
//   --no-flush    the staged files are not flushed to the disk (to show what
//                 the flushes cost)
//   --flush-each  each staged file flushed whole as it closes, not sent on
//                 to the device and made durable by one flush of the volume
//   --threads N   entries written at once (default: one a core)
// Prints "stage <seconds> look <seconds> place <seconds>".
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "updater/writing/placing.h"
#include "updater/writing/staging.h"
#include "updater/writing/waiting_check.h"

int main(int argc, char** argv) {
  updater::StagingOptions options;
  int i = 1;
  for (; i < argc && argv[i][0] == '-'; ++i) {
    if (std::strcmp(argv[i], "--no-flush") == 0) {
      options.flush = updater::StagingOptions::Flush::none;
    } else if (std::strcmp(argv[i], "--flush-each") == 0) {
      options.flush = updater::StagingOptions::Flush::eachFile;
    } else if (std::strcmp(argv[i], "--threads") == 0 && i + 1 < argc) {
      options.threads = static_cast<size_t>(std::atoi(argv[++i]));
    } else {
      break;
    }
  }
  if (argc - i != 2) {
    std::fprintf(stderr, "usage: extract_bench [--no-flush | --flush-each] [--threads N] ARCHIVE FOLDER\n");
    return 2;
  }
  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto staged = updater::stageUpdate(argv[i], argv[i + 1], options);
  if (!staged.ok()) {
    std::fprintf(stderr, "%s\n", staged.err.message().c_str());
    return 1;
  }
  const auto stagedAt = Clock::now();
  if (base::Error err = updater::confirmWaitingFiles(*staged.value)) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  const auto lookedAt = Clock::now();
  auto placed = updater::placeUpdate(*staged.value);
  if (!placed.ok()) {
    std::fprintf(stderr, "%s\n", placed.err.message().c_str());
    return 1;
  }
  const std::chrono::duration<double> stage = stagedAt - start, look = lookedAt - stagedAt,
                                      place = Clock::now() - lookedAt;
  std::printf("stage %.4f look %.4f place %.4f\n", stage.count(), look.count(), place.count());
  return 0;
}
