// Runs extractUpdate once: the archive over an existing folder, as the
// update does. bench/run.sh times it beside unzip and bsdtar and reads its
// peak memory.
//
// Usage: extract_bench ARCHIVE FOLDER
#include <cstdio>

#include "updater/extract.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: extract_bench ARCHIVE FOLDER\n");
    return 2;
  }
  auto result = updater::extractUpdate(argv[1], argv[2]);
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.err.message().c_str());
    return 1;
  }
  return 0;
}
