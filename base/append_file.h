// A log file opened for appending and shared with other processes for
// reading and writing (FILE_SHARE_READ | FILE_SHARE_WRITE on Windows), so
// several processes can append to one file. Every write goes to the end of
// the file in one system call.
//
// Safe to share between threads: the operations take turns, so a close
// waits for a write in progress, and of two closes that meet only the
// first closes the file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace base {

class AppendFile {
 public:
  ~AppendFile();  // closes
  AppendFile(const AppendFile&) = delete;
  AppendFile& operator=(const AppendFile&) = delete;

  // Opens (creating when missing, never truncating) an ordinary file.
  static Result<std::unique_ptr<AppendFile>> open(const std::string& path);

  // Takes over a file that another part of this seam opened for appending
  // (a descriptor; on Windows a HANDLE with FILE_APPEND_DATA alone).
  static std::unique_ptr<AppendFile> adopt(uintptr_t systemHandle);

  // The file's size right now; an error when it cannot be read.
  Result<uint64_t> size() const;

  // Appends `bytes` in one write.
  Error write(std::string_view bytes);

  // Flushes the file's buffers to disk (FlushFileBuffers / fsync).
  Error flush();

  // Closes the file; later writes fail quietly, a second close (from any
  // thread) does nothing.
  void close();

  struct Impl;

 private:
  explicit AppendFile(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
