// Feeds arbitrary bytes to the ZIP reader as an archive file and reads every
// entry to its end. Any crash, leak, overflow or hang is a finding; errors
// are the expected outcome for nearly every input.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "testing/scratch_dir.h"
#include "updater/archive/zip_reader.h"

namespace {

// The reader opens files by path, so every input goes through one file of
// this process, in shared memory where there is one; the folder is removed
// at exit.
const std::string& scratchPath() {
  static const testsupport::ScratchDir dir(access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "");
  static const std::string path = dir / "input.zip";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FILE* f = std::fopen(scratchPath().c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);

  auto [zip, err] = ziparchive::ZipReader::open(scratchPath());
  if (err) return 0;
  std::vector<char> buf(64 * 1024);
  // Deflate expands at most about 1000:1, so even a hostile entry ends;
  // the cap only keeps each run short.
  uint64_t budget = 64ull << 20;
  for (size_t i = 0; i < zip->entries().size() && budget > 0; ++i) {
    auto [stream, serr] = zip->openEntry(i);
    if (serr) continue;
    for (;;) {
      auto [n, rerr] = stream->read(buf.data(), buf.size());
      if (rerr || n == 0 || n > budget) break;
      budget -= n;
    }
  }
  return 0;
}
