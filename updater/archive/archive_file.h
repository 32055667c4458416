// Read-only random access to an archive file, the one thing the ZIP reader
// needs from the operating system. Reads at an offset carry no file position,
// so several entry streams may read from one open file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"

namespace ziparchive {

class ArchiveFile {
 public:
  ~ArchiveFile();  // closes
  ArchiveFile(const ArchiveFile&) = delete;
  ArchiveFile& operator=(const ArchiveFile&) = delete;

  // Opens an existing file for reading. `path` is UTF-8; on Windows it is
  // widened to the \\?\ form so that paths over 260 characters work.
  static base::Result<std::unique_ptr<ArchiveFile>> open(const std::string& path);

  // The size the file had when it was opened.
  uint64_t size() const { return size_; }

  // Reads exactly `size` bytes at `offset`. Reading past the end of the file
  // is an error, never a short read.
  base::Error readAt(uint64_t offset, char* buf, size_t size) const;

  struct Impl;

 private:
  ArchiveFile(std::unique_ptr<Impl> impl, uint64_t size);
  std::unique_ptr<Impl> impl_;
  uint64_t size_ = 0;
};

}  // namespace ziparchive
