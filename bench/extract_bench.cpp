// Runs extractUpdate once: the archive over an existing folder, as the
// update does. bench/run.sh times it beside unzip and bsdtar and reads its
// peak memory.
//
// Usage: extract_bench [--check | --checked] ARCHIVE FOLDER
//   --check    only the check an update makes before it stops anything
//              (checkUpdate: every entry read, the folder and the room)
//   --checked  the check, then the extraction: what an update does
#include <cstdio>
#include <cstring>
#include <string>

#include "updater/extract.h"
#include "updater/update_check.h"

int main(int argc, char** argv) {
  const std::string mode = argc == 4 ? argv[1] : "";
  if (!(argc == 3 || (argc == 4 && (mode == "--check" || mode == "--checked")))) {
    std::fprintf(stderr, "usage: extract_bench [--check | --checked] ARCHIVE FOLDER\n");
    return 2;
  }
  const char* archive = argv[argc - 2];
  const char* folder = argv[argc - 1];
  if (!mode.empty()) {
    if (base::Error err = updater::checkUpdate(archive, folder)) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    if (mode == "--check") return 0;
  }
  auto result = updater::extractUpdate(archive, folder);
  if (!result.ok()) {
    std::fprintf(stderr, "%s\n", result.err.message().c_str());
    return 1;
  }
  return 0;
}
