#include "updater/archive/zip_directory.h"

#include <algorithm>
#include <string>

#include "base/format.h"
#include "updater/archive/zip_bytes.h"
#include "updater/archive/zip_name.h"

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
  uint64_t entryCount = 0;    // in the whole archive
  uint64_t entriesHere = 0;   // on this disk, which for a single file is the same
  uint64_t size = 0;
  uint64_t offset = 0;
  uint64_t limit = 0;         // the directory must end at or before this offset
  bool zip64 = false;         // the counts come from a ZIP64 end record
};

const char* recordName(const DirectoryLocation& loc) { return loc.zip64 ? "ZIP64 end record" : "end record"; }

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
  loc.entriesHere = le16(e + 8);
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
      loc.entriesHere = le64(record + 24);
      loc.entryCount = le64(record + 32);
      loc.size = le64(record + 40);
      loc.offset = le64(record + 48);
      loc.limit = recordOffset;
      loc.zip64 = true;
    }
  }

  if (disk != 0 || directoryDisk != 0) {
    return {{}, base::Error::New(base::format(
                    "split (multi-part) zip archives are not supported: this is part %d, the directory starts in part %d",
                    disk + 1, directoryDisk + 1))};
  }
  if (!fitsWithin(loc.offset, loc.size, loc.limit)) {
    return {{}, damaged(base::format("central directory (%d bytes at offset %d) lies outside the file", loc.size,
                                     loc.offset))};
  }
  if (std::max(loc.entryCount, loc.entriesHere) > loc.size / kCentralHeaderSize) {
    return {{}, damaged(base::format("%s counts %d entries, more than fit in a central directory of %d bytes",
                                     recordName(loc), std::max(loc.entryCount, loc.entriesHere), loc.size))};
  }
  return {loc, {}};
}

// Writers without ZIP64 store the counts modulo 65,536 when an archive holds
// more entries; the directory's size and offset are still right. A ZIP64 end
// record carries full counts, so there only equality will do.
bool countAgrees(uint64_t stated, uint64_t found, bool zip64) {
  return stated == found || (!zip64 && stated == found % 0x10000);
}

base::Error checkEntryCounts(const DirectoryLocation& loc, uint64_t found) {
  if (countAgrees(loc.entryCount, found, loc.zip64) && countAgrees(loc.entriesHere, found, loc.zip64)) return {};
  if (loc.entriesHere != loc.entryCount) {
    return damaged(base::format("%s counts %d entries in total and %d on this disk, the central directory holds %d",
                                recordName(loc), loc.entryCount, loc.entriesHere, found));
  }
  return damaged(
      base::format("%s counts %d entries, the central directory holds %d", recordName(loc), loc.entryCount, found));
}

// A name ending in "/" or "\" names a folder: .NET Framework's ZipFile and
// Windows PowerShell's Compress-Archive write folders as "name\" with no
// directory attribute. In a name stored as GBK a final 0x5C byte can be the
// second half of a character, so the decoded name decides.
bool endsInSeparator(const std::string& name) {
  if (name.empty()) return false;
  if (name.back() == '/') return true;
  if (name.back() != '\\') return false;
  std::string decoded = decodeZipFileName(name);
  return !decoded.empty() && decoded.back() == '\\';
}

bool isDirectoryEntry(const ZipEntry& entry) {
  if (endsInSeparator(entry.name)) return true;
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

  // The directory is read by its size, not by the count: the count may be
  // stored modulo 65,536, and only checks what was found.
  CentralDirectory result;
  result.offset = loc.offset;
  result.entries.reserve(size_t(loc.entryCount));
  size_t pos = 0;
  while (pos < dir.size()) {
    uint64_t n = result.entries.size() + 1;
    if (dir.size() - pos < kCentralHeaderSize) {
      return {{}, damaged(base::format("central directory ends %d bytes into the header of entry %d", dir.size() - pos,
                                       n))};
    }
    if (le32(dir.data() + pos) != kCentralHeaderSignature) {
      return {{}, damaged(base::format("no central directory header for entry %d at offset %d", n, loc.offset + pos))};
    }
    const char* h = dir.data() + pos;
    size_t nameSize = le16(h + 28), extraSize = le16(h + 30), commentSize = le16(h + 32);
    if (dir.size() - pos - kCentralHeaderSize < nameSize + extraSize + commentSize) {
      return {{}, damaged(base::format("central directory header for entry %d runs past the directory's end", n))};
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
  if (base::Error cerr = checkEntryCounts(loc, result.entries.size())) return {{}, cerr};
  return {std::move(result), {}};
}

}  // namespace ziparchive
