// Reads every entry of an archive through the reader, as extraction does,
// writes the content to standard output (as unzip -p does) and prints the
// uncompressed MB/s to standard error. Not a test: bench/run.sh compares it
// with unzip and bsdtar on the same archive.
//
// With --directory it only opens the archive (the central directory read
// and checked) ROUNDS times and prints "best_ms entries" to standard output.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "updater/archive/zip_reader.h"

namespace {

int timeDirectory(const char* path, int rounds) {
  double best = 1e9;
  size_t entries = 0;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto [zip, err] = ziparchive::ZipReader::open(path);
    double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    if (err) {
      std::fprintf(stderr, "%s\n", err.message().c_str());
      return 1;
    }
    best = std::min(best, ms);
    entries = zip->entries().size();
  }
  std::printf("%.3f %zu\n", best, entries);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::strcmp(argv[1], "--directory") == 0) return timeDirectory(argv[2], std::atoi(argv[3]));
  if (argc != 2) {
    std::fprintf(stderr, "usage: zip_bench ARCHIVE | zip_bench --directory ARCHIVE ROUNDS\n");
    return 2;
  }
  auto start = std::chrono::steady_clock::now();
  auto [zip, err] = ziparchive::ZipReader::open(argv[1]);
  if (err) {
    std::fprintf(stderr, "%s\n", err.message().c_str());
    return 1;
  }
  std::vector<char> buf(1 << 20);
  uint64_t total = 0;
  for (size_t i = 0; i < zip->entries().size(); ++i) {
    if (zip->entries()[i].isDirectory) continue;
    auto [stream, serr] = zip->openEntry(i);
    if (serr) {
      std::fprintf(stderr, "%s\n", serr.message().c_str());
      return 1;
    }
    for (;;) {
      auto [n, rerr] = stream->read(buf.data(), buf.size());
      if (rerr) {
        std::fprintf(stderr, "%s\n", rerr.message().c_str());
        return 1;
      }
      if (n == 0) break;
      if (std::fwrite(buf.data(), 1, n, stdout) != n) {
        std::fprintf(stderr, "write failed\n");
        return 1;
      }
      total += n;
    }
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "%llu bytes in %.3f s: %.1f MB/s\n", static_cast<unsigned long long>(total), seconds,
              total / seconds / 1e6);
  return 0;
}
