#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>

#include "base/files.h"
#include "base/folder_lock.h"
#include "base/handle_traits_posix.h"

namespace base {

struct FolderLock::Impl {
  ScopedFd fd;  // the lock goes with the last descriptor of this open
};

FolderLock::FolderLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderLock::~FolderLock() = default;

uintptr_t FolderLock::systemHandle() const { return static_cast<uintptr_t>(impl_->fd.get()); }

Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& folder, const std::string& lockFileName) {
  // The folder's own lock, which every path to it reaches: no file needed.
  (void)lockFileName;
  // Close-on-exec: no child started meanwhile keeps the lock.
  ScopedFd fd(::open(systemPathForm(folder).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {nullptr, Error::FromSystem(errno, "open " + folder + ": ")};
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return {nullptr, {}};
    return {nullptr, Error::FromSystem(errno, "lock " + folder + ": ")};
  }
  auto impl = std::make_unique<FolderLock::Impl>();
  impl->fd = std::move(fd);
  return {std::make_unique<FolderLock>(std::move(impl)), {}};
}

}  // namespace base
