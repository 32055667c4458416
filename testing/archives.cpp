/*
 * Supplies tests with ZIP archives, from a given directory or generated on first use, and with
 * ways to find and patch fields in an archive held as a string. The offset helpers build on each
 * other: the end record leads to the central directory, a central header to its local header, and
 * that to the entry's data. The last functions drive ZipReader.
 */
#include "testing/archives.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "testing/files.h"
#include "testing/locations.h"
#include "testing/scratch_dir.h"

namespace testsupport {

namespace {

std::string makeArchiveSet() {
  // Removed at exit with everything in it.
  static ScratchDir made;
  std::string command =
      "python3 '" + sourcePath("testing/make_archives.py") + "' reader-set '" + made.path() + "'";
  if (std::system(command.c_str()) != 0) throw std::runtime_error("failed: " + command);
  return made.path();
}

// Little-endian: bytes 34 12 (hex) give 0x1234. The uint8_t casts stop a char above 0x7f from
// sign-extending; at() throws past the end.
uint16_t get16(const std::string& bytes, size_t at) {
  return uint16_t(uint8_t(bytes.at(at)) | (uint8_t(bytes.at(at + 1)) << 8));
}

}  // namespace

const std::string& archiveDir() {
  static const std::string dir = [] {
    const char* env = std::getenv("ZIPTEST_DIR");
    // An empty ZIPTEST_DIR counts as unset.
    return env && *env ? std::string(env) : makeArchiveSet();
  }();
  return dir;
}

std::vector<ManifestEntry> readManifest() {
  std::istringstream lines(readFile(archiveDir() + "/manifest.txt"));
  std::vector<ManifestEntry> entries;
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    ManifestEntry e;
    std::string hex, kind;
    std::getline(fields, e.archive, '\t');
    std::getline(fields, hex, '\t');
    std::getline(fields, kind, '\t');
    std::getline(fields, e.expectedFile, '\t');
    // Two hex digits make one byte, so "6162" gives "ab", and a name may hold tabs or line breaks.
    for (size_t i = 0; i + 1 < hex.size(); i += 2) e.name.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    e.isDirectory = kind == "D";
    entries.push_back(std::move(e));
  }
  return entries;
}

uint32_t get32(const std::string& bytes, size_t at) { return get16(bytes, at) | (uint32_t(get16(bytes, at + 2)) << 16); }

void put16(std::string& bytes, size_t at, uint16_t value) {
  bytes.at(at) = char(value);
  bytes.at(at + 1) = char(value >> 8);
}

void put32(std::string& bytes, size_t at, uint32_t value) {
  put16(bytes, at, uint16_t(value));
  put16(bytes, at + 2, uint16_t(value >> 16));
}

size_t endRecordOffset(const std::string& zip) {
  size_t at = zip.rfind(std::string("PK\x05\x06", 4));
  if (at == std::string::npos) throw std::runtime_error("no end record");
  return at;
}

// The end record holds the entry count at +10 and the directory's start at +16. Each header is 46
// bytes plus name, extra field and comment: with a 5-byte name alone, the next is 51 bytes on.
size_t centralHeaderOffset(const std::string& zip, const std::string& name) {
  size_t end = endRecordOffset(zip);
  size_t at = get32(zip, end + 16);
  for (unsigned n = get16(zip, end + 10); n > 0; --n) {
    size_t nameSize = get16(zip, at + 28);
    if (zip.compare(at + 46, nameSize, name) == 0) return at;
    at += 46 + nameSize + get16(zip, at + 30) + get16(zip, at + 32);
  }
  throw std::runtime_error("no entry " + name);
}

size_t entryDataOffset(const std::string& zip, const std::string& name) {
  size_t local = get32(zip, centralHeaderOffset(zip, name) + 42);
  // The lengths come from the local header, whose extra field may differ from the central one.
  return local + 30 + get16(zip, local + 26) + get16(zip, local + 28);
}

std::unique_ptr<ziparchive::ZipReader> openOrFail(const std::string& path) {
  auto [zip, err] = ziparchive::ZipReader::open(path);
  EXPECT_FALSE(err) << path << ": " << err.message();
  return std::move(zip);
}

size_t indexOf(const ziparchive::ZipReader& zip, const std::string& name) {
  const auto& entries = zip.entries();
  for (size_t i = 0; i < entries.size(); ++i) {
    if (entries[i].name == name) return i;
  }
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

base::Result<std::string> readWhole(base::Result<std::unique_ptr<ziparchive::EntryStream>> opened,
                                    size_t bufferSize) {
  if (!opened.ok()) return {"", opened.err};
  std::string content, buf(bufferSize, '\0');
  for (;;) {
    auto [n, err] = opened.value->read(buf.data(), buf.size());
    // On an error, what was read before it is returned too.
    if (err) return {content, err};
    if (n == 0) return {content, {}};
    content.append(buf, 0, n);
  }
}

}  // namespace testsupport
