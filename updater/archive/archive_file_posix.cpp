/*
 * Implements ArchiveFile over a POSIX descriptor. open records the size once, and readAt checks
 * requests against it before looping over pread until the buffer is full. Nothing changes in the
 * object after open, so reads need no order among themselves.
 */
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/handle_traits_posix.h"
#include "updater/archive/archive_file.h"

namespace ziparchive {

struct ArchiveFile::Impl {
  base::ScopedFd fd;
};

ArchiveFile::ArchiveFile(std::unique_ptr<Impl> impl, uint64_t size)
    : impl_(std::move(impl)), size_(size) {}
// Defaulted here, where Impl is complete, as unique_ptr needs to delete it.
ArchiveFile::~ArchiveFile() = default;

base::Result<std::unique_ptr<ArchiveFile>> ArchiveFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  impl->fd = base::ScopedFd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!impl->fd) return {nullptr, base::Error::FromSystem(errno, "open " + path + ": ")};
  struct stat st {};
  if (::fstat(impl->fd.get(), &st) != 0) return {nullptr, base::Error::FromSystem(errno, "stat " + path + ": ")};
  // A directory opens fine on POSIX but reads fail with EISDIR later; say so now,
  // as Windows does when it refuses to open one.
  if (!S_ISREG(st.st_mode)) return {nullptr, base::Error::New("open " + path + ": not a regular file")};
  return {std::unique_ptr<ArchiveFile>(new ArchiveFile(std::move(impl), uint64_t(st.st_size))), {}};
}

base::Error ArchiveFile::readAt(uint64_t offset, char* buf, size_t size) const {
  // Subtracting avoids overflow in offset + size: with size_ 100 and offset 90, a size of 20
  // exceeds the 10 left.
  if (offset > size_ || size > size_ - offset) return base::Error::New("read beyond the end of the file");
  while (size > 0) {
    ssize_t n = ::pread(impl_->fd.get(), buf, size, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error::FromSystem(errno, "read: ");
    }
    // Reached when the file has shrunk since it was opened.
    if (n == 0) return base::Error::New("unexpected end of file");
    buf += n;
    offset += uint64_t(n);
    size -= size_t(n);
  }
  return {};
}

}  // namespace ziparchive
