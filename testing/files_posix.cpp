// The immutable flag through the file-flags ioctl that chattr uses.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include <gtest/gtest.h>

#include "base/handle_traits_posix.h"
#include "testing/files.h"

namespace testsupport {

std::string anotherSpellingOf(const std::string& folder) {
  std::error_code ec;
  // An existing "<folder>-link" is an error too: the test fails and the result is "".
  std::filesystem::create_directory_symlink(folder, folder + "-link", ec);
  EXPECT_FALSE(ec) << "a link to " << folder << ": " << ec.message();
  return ec ? "" : folder + "-link";
}

std::string setImmutable(const std::string& path, bool immutable) {
  // O_NONBLOCK keeps the open from hanging on a FIFO, and O_NOFOLLOW makes it fail on a symbolic
  // link instead of changing the link's target.
  base::ScopedFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return "open " + path + ": " + std::strerror(errno);
  int flags = 0;
  std::string error;
  if (::ioctl(fd.get(), FS_IOC_GETFLAGS, &flags) != 0) {
    error = "reading the flags of " + path + ": " + std::strerror(errno);
  } else if (((flags & FS_IMMUTABLE_FL) != 0) != immutable) {
    // Reached only when the flag differs from what is wanted, so clearing a flag that is not set
    // needs no privilege. The file's other flags are kept.
    flags = immutable ? flags | FS_IMMUTABLE_FL : flags & ~FS_IMMUTABLE_FL;
    if (::ioctl(fd.get(), FS_IOC_SETFLAGS, &flags) != 0) error = "setting the flags of " + path + ": " + std::strerror(errno);
  }
  return error;
}

SmallDisk::SmallDisk(const std::string& path, uint64_t sizeBytes) : path_(path) {
  std::error_code ec;
  std::filesystem::create_directories(path, ec);
  const std::string options = "size=" + std::to_string(sizeBytes) + ",mode=0755";
  // A failed mount is only remembered in error_, which also tells the destructor that there is
  // nothing to unmount.
  if (::mount("pm-small-disk", path.c_str(), "tmpfs", 0, options.c_str()) != 0) {
    error_ = "mounting a tmpfs on " + path + ": " + std::strerror(errno) + " (the test needs root)";
  }
}

SmallDisk::~SmallDisk() {
  // MNT_DETACH takes the mount out of the tree even while files on it are still open.
  if (error_.empty()) (void)::umount2(path_.c_str(), MNT_DETACH);
}

std::string SmallDisk::shrinkTo(uint64_t freeBytes) {
  struct statvfs st;
  if (::statvfs(path_.c_str(), &st) != 0) return "statvfs " + path_ + ": " + std::strerror(errno);
  // Blocks are counted in units of f_frsize. With 1000 blocks of 4096 bytes, 900 of them free,
  // 409600 bytes are used; asking for 8192 free bytes gives a new size of 417792.
  const uint64_t used = static_cast<uint64_t>(st.f_blocks - st.f_bfree) * st.f_frsize;
  const std::string options = "size=" + std::to_string(used + freeBytes);
  if (::mount(nullptr, path_.c_str(), nullptr, MS_REMOUNT, options.c_str()) != 0) {
    return "remounting " + path_ + ": " + std::strerror(errno);
  }
  return "";
}

}  // namespace testsupport
