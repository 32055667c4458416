// The immutable flag through the file-flags ioctl that chattr uses.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/handle_traits_posix.h"
#include "testing/files.h"

namespace testsupport {

std::string setImmutable(const std::string& path, bool immutable) {
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return "open " + path + ": " + std::strerror(errno);
  int flags = 0;
  std::string error;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    error = "reading the flags of " + path + ": " + std::strerror(errno);
  } else if (((flags & FS_IMMUTABLE_FL) != 0) != immutable) {
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) error = "setting the flags of " + path + ": " + std::strerror(errno);
  }
  return error;
}

}  // namespace testsupport
