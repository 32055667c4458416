// Archives made by real tools for the tests, all through make_archives.py
// beside this file, and small helpers to read and patch archive bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace testsupport {

// ---- The archive set of the ZIP reader's tests ----

// The folder of the set (make_archives.py reader-set): $ZIPTEST_DIR when
// set (the Windows tests run under Wine, which cannot run the tools, and get
// it from ctest), otherwise made once per test process in a fresh temporary
// folder that is removed at exit.
const std::string& archiveDir();

struct ManifestEntry {
  std::string archive;       // file name inside archiveDir()
  std::string name;          // stored name, raw bytes
  bool isDirectory = false;
  std::string expectedFile;  // path inside archiveDir() of the content
};
std::vector<ManifestEntry> readManifest();

// ---- Archives made on demand (native builds: they run the tools) ----

// One entry of an archive made with Python's zipfile.
struct ZipItem {
  std::string name;          // stored name bytes
  std::string data;
  bool directory = false;
  bool utf8Flag = false;     // general-purpose bit 11
  bool deflate = true;
};
void makeZipWithPython(const std::string& zipPath, const std::vector<ZipItem>& items);

// Archives of a folder tree made by the command-line tools, run inside
// `folder` so that names are relative.
void makeZipWithInfoZip(const std::string& zipPath, const std::string& folder);
void makeZipWith7z(const std::string& zipPath, const std::string& folder);

// ---- Archive bytes ----

// Offsets inside an archive without ZIP64 end records or comment.
size_t endRecordOffset(const std::string& zip);
size_t centralHeaderOffset(const std::string& zip, const std::string& name);
size_t entryDataOffset(const std::string& zip, const std::string& name);

uint32_t get32(const std::string& bytes, size_t at);
void put16(std::string& bytes, size_t at, uint16_t value);
void put32(std::string& bytes, size_t at, uint32_t value);

}  // namespace testsupport
