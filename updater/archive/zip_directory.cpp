#include "updater/archive/zip_directory.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "updater/archive/zip_bytes.h"

namespace ziparchive {

namespace {

constexpr uint32_t kEndSignature = 0x06054b50;
constexpr uint32_t kZip64LocatorSignature = 0x07064b50;
constexpr uint32_t kZip64EndSignature = 0x06064b50;
constexpr uint32_t kCentralHeaderSignature = 0x02014b50;
constexpr size_t kEndSize = 22;
constexpr size_t kZip64LocatorSize = 20;
constexpr size_t kZip64EndSize = 56;
constexpr size_t kCentralHeaderSize = 46;
constexpr size_t kMaxCommentSize = 0xFFFF;
constexpr uint16_t kZip64ExtraId = 0x0001;

base::Error damaged(const std::string& what) { return base::Error::New("damaged zip file: " + what); }

// What the end records say about the central directory.
struct DirectoryLocation {
  uint64_t entryCount = 0;
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;  // the directory must end at or before this offset
};

// Finds the end-of-central-directory record by scanning back from the end
// of the file over a comment of up to 64 KiB. The record nearest the end
// whose comment fits in the file wins.
base::Result<uint64_t> findEndRecord(const ArchiveFile& file, std::string* tail) {
  uint64_t size = file.size();
  if (size < kEndSize) return {0, base::Error::New("not a zip file: too short")};
  uint64_t tailSize = std::min<uint64_t>(size, kEndSize + kMaxCommentSize);
  uint64_t tailStart = size - tailSize;
  tail->resize(size_t(tailSize));
  if (base::Error err = file.readAt(tailStart, tail->data(), tail->size())) return {0, err};
  for (size_t pos = tail->size() - kEndSize + 1; pos-- > 0;) {
    const char* p = tail->data() + pos;
    if (le32(p) != kEndSignature) continue;
    if (pos + kEndSize + le16(p + 20) <= tail->size()) {
      tail->erase(0, pos);
      return {tailStart + pos, {}};
    }
  }
  return {0, base::Error::New("not a zip file: end of central directory record not found")};
}

base::Result<DirectoryLocation> locateDirectory(const ArchiveFile& file) {
  std::string end;
  auto [endOffset, err] = findEndRecord(file, &end);
  if (err) return {{}, err};
  const char* e = end.data();
  DirectoryLocation loc;
  uint32_t disk = le16(e + 4), directoryDisk = le16(e + 6);
  uint64_t entriesHere = le16(e + 8);
  loc.entryCount = le16(e + 10);
  loc.size = le32(e + 12);
  loc.offset = le32(e + 16);
  loc.limit = endOffset;

  // A ZIP64 locator sits right before the classic end record.
  if (endOffset >= kZip64LocatorSize) {
    char locator[kZip64LocatorSize];
    if (base::Error rerr = file.readAt(endOffset - kZip64LocatorSize, locator, sizeof locator)) return {{}, rerr};
    if (le32(locator) == kZip64LocatorSignature) {
      uint64_t recordOffset = le64(locator + 8);
      if (!fitsWithin(recordOffset, kZip64EndSize, endOffset - kZip64LocatorSize)) {
        return {{}, damaged("ZIP64 end record lies outside the file")};
      }
      char record[kZip64EndSize];
      if (base::Error rerr = file.readAt(recordOffset, record, sizeof record)) return {{}, rerr};
      if (le32(record) != kZip64EndSignature) return {{}, damaged("bad ZIP64 end record")};
      disk = le32(record + 16);
      directoryDisk = le32(record + 20);
      entriesHere = le64(record + 24);
      loc.entryCount = le64(record + 32);
      loc.size = le64(record + 40);
      loc.offset = le64(record + 48);
      loc.limit = recordOffset;
    }
  }

  if (disk != 0 || directoryDisk != 0 || entriesHere != loc.entryCount) {
    return {{}, base::Error::New("split (multi-part) zip archives are not supported")};
  }
  if (!fitsWithin(loc.offset, loc.size, loc.limit)) {
    return {{}, damaged("central directory lies outside the file")};
  }
  if (loc.entryCount > loc.size / kCentralHeaderSize) {
    return {{}, damaged(base::format("central directory claims %d entries, more than fit in %d bytes",
                                     loc.entryCount, loc.size))};
  }
  return {loc, {}};
}

bool isDirectoryEntry(const ZipEntry& entry) {
  if (!entry.name.empty() && entry.name.back() == '/') return true;
  switch (entry.hostSystem) {
    case 0:   // MS-DOS / FAT
    case 11:  // NTFS
    case 14:  // VFAT
      return (entry.externalAttrs & 0x10) != 0;
    case 3:   // Unix
    case 19:  // macOS
      return ((entry.externalAttrs >> 16) & 0170000) == 0040000;
    default:
      return false;
  }
}

// Replaces the 32-bit fields that are saturated (0xFFFFFFFF) by their 64-bit
// values from the ZIP64 extra field, which holds exactly those, in order.
base::Error applyZip64Extra(const char* extra, size_t extraSize, bool wantUncompressed,
                            bool wantCompressed, bool wantOffset, ZipEntry* entry) {
  size_t pos = 0;
  while (pos + 4 <= extraSize) {
    uint16_t id = le16(extra + pos);
    uint16_t length = le16(extra + pos + 2);
    pos += 4;
    if (length > extraSize - pos) break;
    if (id == kZip64ExtraId) {
      const char* field = extra + pos;
      size_t left = length;
      auto take = [&](uint64_t* value) {
        if (left < 8) return false;
        *value = le64(field);
        field += 8;
        left -= 8;
        return true;
      };
      if ((wantUncompressed && !take(&entry->uncompressedSize)) ||
          (wantCompressed && !take(&entry->compressedSize)) ||
          (wantOffset && !take(&entry->localHeaderOffset))) {
        break;
      }
      return {};
    }
    pos += length;
  }
  return damaged("missing ZIP64 sizes for " + base::quote(entry->name));
}

}  // namespace

base::Result<CentralDirectory> readCentralDirectory(const ArchiveFile& file) {
  auto [loc, err] = locateDirectory(file);
  if (err) return {{}, err};

  std::string dir(size_t(loc.size), '\0');
  if (base::Error rerr = file.readAt(loc.offset, dir.data(), dir.size())) return {{}, rerr};

  CentralDirectory result;
  result.offset = loc.offset;
  result.entries.reserve(size_t(loc.entryCount));
  size_t pos = 0;
  for (uint64_t i = 0; i < loc.entryCount; ++i) {
    if (dir.size() - pos < kCentralHeaderSize || le32(dir.data() + pos) != kCentralHeaderSignature) {
      return {{}, damaged(base::format("bad central directory header for entry %d", i + 1))};
    }
    const char* h = dir.data() + pos;
    size_t nameSize = le16(h + 28), extraSize = le16(h + 30), commentSize = le16(h + 32);
    if (dir.size() - pos - kCentralHeaderSize < nameSize + extraSize + commentSize) {
      return {{}, damaged(base::format("central directory header for entry %d runs past its end", i + 1))};
    }
    ZipEntry entry;
    entry.hostSystem = uint8_t(le16(h + 4) >> 8);
    entry.flags = le16(h + 8);
    entry.method = le16(h + 10);
    entry.crc32 = le32(h + 16);
    entry.compressedSize = le32(h + 20);
    entry.uncompressedSize = le32(h + 24);
    entry.externalAttrs = le32(h + 38);
    entry.localHeaderOffset = le32(h + 42);
    entry.name.assign(h + kCentralHeaderSize, nameSize);

    bool wantUncompressed = entry.uncompressedSize == 0xFFFFFFFF;
    bool wantCompressed = entry.compressedSize == 0xFFFFFFFF;
    bool wantOffset = entry.localHeaderOffset == 0xFFFFFFFF;
    if (wantUncompressed || wantCompressed || wantOffset) {
      if (base::Error zerr = applyZip64Extra(h + kCentralHeaderSize + nameSize, extraSize, wantUncompressed,
                                             wantCompressed, wantOffset, &entry)) {
        return {{}, zerr};
      }
    }
    entry.isDirectory = isDirectoryEntry(entry);
    result.entries.push_back(std::move(entry));
    pos += kCentralHeaderSize + nameSize + extraSize + commentSize;
  }
  return {std::move(result), {}};
}

}  // namespace ziparchive
