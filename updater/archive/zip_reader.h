// A small, strict reader for ZIP archives: the central directory (with
// ZIP64), stored and deflated entries, CRC-32 and size checked at the end of
// every entry. Offsets and sizes from the file are checked against the file
// before use, so damaged or hostile archives fail with an error. The
// central directory is read whole, by its size: an archive is opened with
// all its entries or not at all.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace ziparchive {

class ArchiveFile;

struct ZipEntry {
  std::string name;            // stored name, raw bytes
  uint16_t flags = 0;          // general-purpose bit flags
  uint16_t method = 0;
  uint64_t compressedSize = 0, uncompressedSize = 0;
  uint32_t crc32 = 0;
  uint8_t hostSystem = 0;      // upper byte of version-made-by
  uint32_t externalAttrs = 0;
  // Name ends with "/" or "\" (a GBK character's second byte 0x5C does
  // not count), or the MS-DOS directory bit 0x10 for FAT/NTFS/VFAT hosts
  // (0, 11, 14), or the Unix directory type in the upper 16 bits for
  // Unix/macOS hosts (3, 19).
  bool isDirectory = false;
  uint64_t localHeaderOffset = 0;
};

// The content of one entry, read in pieces. The stream keeps the archive
// file open on its own, so it may outlive the ZipReader that opened it.
class EntryStream {
 public:
  virtual ~EntryStream();

  // Reads up to `size` bytes. Returns 0 at the end of the entry, and only
  // after the CRC-32 and the size have been checked against the central
  // directory; a mismatch, damaged data or a read failure is an error.
  virtual base::Result<size_t> read(char* buf, size_t size) = 0;
};

class ZipReader {
 public:
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // Opens the archive and reads its central directory (names and flags, no
  // content). `path` is UTF-8.
  static base::Result<std::unique_ptr<ZipReader>> open(const std::string& path);

  // The entries in central-directory order.
  const std::vector<ZipEntry>& entries() const { return entries_; }

  // The content stream of entries()[index]. Unsupported methods, encrypted
  // entries and a damaged local header are errors here.
  base::Result<std::unique_ptr<EntryStream>> openEntry(size_t index);

 private:
  ZipReader(std::shared_ptr<ArchiveFile> file, std::vector<ZipEntry> entries, uint64_t dataEnd);
  std::shared_ptr<ArchiveFile> file_;
  std::vector<ZipEntry> entries_;
  uint64_t dataEnd_ = 0;  // where the central directory begins: entry data must end before it
};

}  // namespace ziparchive
