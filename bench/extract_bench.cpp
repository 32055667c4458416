// Runs the updater's extraction of one archive into one folder, the way the
// update does it, and prints the wall time in seconds. Run it under
// /usr/bin/time -v for the peak memory.
//
// Usage: extract_bench ARCHIVE FOLDER
#include <chrono>
#include <cstdio>

#include "updater/extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_bench ARCHIVE FOLDER\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto result = updater::extractUpdate(argv[1], argv[2]);
  std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
  if (!result.ok()) {
    std::fprintf(stderr, "extractUpdate: %s\n", result.err.message().c_str());
    return 1;
  }
  std::printf("%.3f\n", took.count());
  return 0;
}
