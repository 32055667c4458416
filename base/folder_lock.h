// Keeping two processes from working on one folder at the same time, such as
// two updaters started on one application folder by a double click, or
// through two spellings of its path (a link, a junction, a short name,
// another drive letter, a share). The lock belongs to the folder itself, not
// to a spelling of its path, and to the process: the system lets go of it
// when the process ends, however it ends, so a killed holder never blocks
// the next one. A child started with the lock in ProcessOptions::passLock
// holds it as well, for as long as it runs: a helper that finishes the work
// after the process has ended keeps the folder until it is done.
#pragma once

#include <cstdint>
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

  // The lock file's HANDLE, or the descriptor: for the process seam, which
  // hands it to a child.
  uintptr_t systemHandle() const;

 private:
  std::unique_ptr<Impl> impl_;
};

// Takes the lock on `folder` (an existing folder) without waiting. Null,
// with no error, while another process holds it; an error when it cannot
// be had for any other reason (the folder refuses new files, a folder of
// the lock's name in the way).
// Windows: the file `lockFileName` in the folder, made new (CREATE_NEW: it
// opens nothing that is there already), held open without sharing and
// removed by the system with its last handle. Whatever has the name
// already (a lock a crash of the system left, anything put there) is
// opened as itself and held as it is, never removed and never opened
// through a link; a link there is removed as the link and the name taken
// again. The caller gives a name of its own that nothing else takes.
// POSIX: flock on the folder itself (the name is not used).
Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& folder, const std::string& lockFileName);

}  // namespace base
