// Keeping two processes from working on one folder at the same time, such as
// two updaters started on one application folder by a double click. The
// lock belongs to the process: the system lets go of it when the process
// ends, however it ends, so a killed holder never blocks the next one.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace base {

class FolderLock {
 public:
  struct Impl;
  explicit FolderLock(std::unique_ptr<Impl> impl);
  ~FolderLock();  // lets go
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

 private:
  std::unique_ptr<Impl> impl_;
};

// Takes the lock of `purpose` on `folder` (an existing folder) without
// waiting. Null, with no error, while another process holds it. Windows: a
// named mutex, named after the folder's full path as the file system
// compares names; POSIX: flock on the folder itself.
Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& purpose, const std::string& folder);

}  // namespace base
