// Archives made by real tools for the tests, all through make_archives.py
// beside this file, and small helpers to read and patch archive bytes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/archive/zip_reader.h"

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

// ---- Reading them ----

// The archive opened; a test failure (and null) when it cannot be.
std::unique_ptr<ziparchive::ZipReader> openOrFail(const std::string& path);

// The index of the entry stored as `name`; a test failure when there is none.
size_t indexOf(const ziparchive::ZipReader& zip, const std::string& name);

// The whole content of an opened entry, read in `bufferSize`-byte reads,
// or the error that ended the opening or the reading.
base::Result<std::string> readWhole(base::Result<std::unique_ptr<ziparchive::EntryStream>> opened,
                                    size_t bufferSize = 4099);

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

// Entries named as given, in order, written as .NET Framework's ZipFile and
// Windows PowerShell's Compress-Archive write them: backslashes kept, host
// MS-DOS, no attributes, a name ending in "\" a zero-length folder entry.
// Each file holds windowsEntryData(its name).
void makeZipLikeWindows(const std::string& zipPath, const std::vector<std::string>& names);
std::string windowsEntryData(const std::string& name);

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
