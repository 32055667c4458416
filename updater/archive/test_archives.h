// Test support: the archives that testdata/make_test_archives.py makes with
// real tools, and small helpers to read and patch archive bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/archive/zip_reader.h"

namespace ziparchive::testing {

// The folder of made archives: $ZIPTEST_DIR when set (the Windows tests run
// under Wine and get it from ctest), otherwise made once per test process
// in a fresh temporary folder that is removed at exit.
const std::string& archiveDir();

struct ManifestEntry {
  std::string archive;       // file name inside archiveDir()
  std::string name;          // stored name, raw bytes
  bool isDirectory = false;
  std::string expectedFile;  // path inside archiveDir() of the content
};
std::vector<ManifestEntry> readManifest();

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes);

// Offsets inside an archive without ZIP64 end records or comment.
size_t endRecordOffset(const std::string& zip);
size_t centralHeaderOffset(const std::string& zip, const std::string& name);
size_t entryDataOffset(const std::string& zip, const std::string& name);

uint32_t get32(const std::string& bytes, size_t at);
void put16(std::string& bytes, size_t at, uint16_t value);
void put32(std::string& bytes, size_t at, uint32_t value);

// The archive opened; a test failure (and null) when it cannot be.
std::unique_ptr<ZipReader> openOrFail(const std::string& path);

// The index of the entry stored as `name`; a test failure when there is none.
size_t indexOf(const ZipReader& zip, const std::string& name);

// The whole content of an opened entry, read in `bufferSize`-byte reads,
// or the error that ended the opening or the reading.
base::Result<std::string> readWhole(base::Result<std::unique_ptr<EntryStream>> opened, size_t bufferSize = 4099);

}  // namespace ziparchive::testing
