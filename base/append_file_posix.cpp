#include "base/append_file.h"
#include "base/handle_traits_posix.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

namespace base {

struct AppendFile::Impl {
  // Held by every operation: a close from one thread (the guard's signal
  // watcher) can meet a close or a write from another, and the descriptor
  // must not be used or closed again once closed, when its number may
  // already belong to a file opened elsewhere.
  std::mutex mu;
  ScopedFd fd;
};

AppendFile::AppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppendFile::~AppendFile() { close(); }

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& windowsPath) {
  Result<std::unique_ptr<AppendFile>> result;
  // Paths reach us in Windows form ("dir\updater.log"); the native stand-in
  // treats the backslash as a separator the way Windows does.
  std::string path = windowsPath;
  for (char& c : path) {
    if (c == '\\') c = '/';
  }
  // O_APPEND makes every write land at the current end, also when another
  // process appends to the same file between our writes.
  ScopedFd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666));
  if (!fd) {
    result.err = Error::FromSystem(static_cast<uint32_t>(errno), "open " + windowsPath + ": ");
    return result;
  }
  struct stat st;
  if (::fstat(fd.get(), &st) == 0 && !S_ISREG(st.st_mode)) {
    result.err = Error::New("open " + windowsPath + ": not a regular file");
    return result;
  }
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  result.value.reset(new AppendFile(std::move(impl)));
  return result;
}

std::unique_ptr<AppendFile> AppendFile::adopt(uintptr_t systemHandle) {
  auto impl = std::make_unique<Impl>();
  impl->fd = ScopedFd(static_cast<int>(systemHandle));
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(impl)));
}

Result<uint64_t> AppendFile::size() const {
  Result<uint64_t> result;
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->fd) {
    result.err = Error::New("file is closed");
    return result;
  }
  struct stat st;
  if (::fstat(impl_->fd.get(), &st) != 0) {
    result.err = Error::FromSystem(static_cast<uint32_t>(errno), "stat: ");
    return result;
  }
  result.value = static_cast<uint64_t>(st.st_size);
  return result;
}

Error AppendFile::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->fd) return Error::New("file is closed");
  // One write() call carries the whole line; the loop only continues after
  // a signal interruption or a short write on a full disk.
  while (!bytes.empty()) {
    ssize_t n = ::write(impl_->fd.get(), bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::FromSystem(static_cast<uint32_t>(errno), "write: ");
    }
    if (n == 0) return Error::New("write: no progress");
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Error();
}

Error AppendFile::flush() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->fd) return Error::New("file is closed");
  if (::fsync(impl_->fd.get()) != 0) return Error::FromSystem(static_cast<uint32_t>(errno), "fsync: ");
  return Error();
}

void AppendFile::close() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->fd.close();
}

}  // namespace base
