#include <windows.h>

#include <mutex>

#include "base/append_file.h"
#include "base/handle_traits_win32.h"
#include "base/win_string.h"

namespace base {

struct AppendFile::Impl {
  // Held by every operation: a close from one thread (the guard's signal
  // watcher) can meet a close or a write from another, and the handle must
  // not be used or closed again once closed, when its value may already
  // belong to a handle opened elsewhere.
  std::mutex mu;
  ScopedWinHandle handle;
};

AppendFile::AppendFile(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

AppendFile::~AppendFile() { close(); }

Result<std::unique_ptr<AppendFile>> AppendFile::open(const std::string& path) {
  Result<std::unique_ptr<AppendFile>> result;
  // FILE_APPEND_DATA alone (no FILE_WRITE_DATA) makes the system put every
  // write at the end of the file, also when another process appended in the
  // meantime; the share modes let such processes open it at the same time.
  ScopedWinHandle h(CreateFileW(longPath(path).c_str(), FILE_APPEND_DATA,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) {
    DWORD code = GetLastError();
    result.err = Error::FromSystem(code, "open " + path + ": ");
    return result;
  }
  if (GetFileType(h.get()) != FILE_TYPE_DISK) {
    result.err = Error::New("open " + path + ": not a regular file");
    return result;
  }
  auto impl = std::make_unique<Impl>();
  impl->handle = std::move(h);
  result.value.reset(new AppendFile(std::move(impl)));
  return result;
}

std::unique_ptr<AppendFile> AppendFile::adopt(uintptr_t systemHandle) {
  auto impl = std::make_unique<Impl>();
  impl->handle = ScopedWinHandle(reinterpret_cast<HANDLE>(systemHandle));
  return std::unique_ptr<AppendFile>(new AppendFile(std::move(impl)));
}

Result<uint64_t> AppendFile::size() const {
  Result<uint64_t> result;
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->handle) {
    result.err = Error::New("file is closed");
    return result;
  }
  LARGE_INTEGER sz;
  if (!GetFileSizeEx(impl_->handle.get(), &sz)) {
    result.err = Error::FromSystem(GetLastError(), "stat: ");
    return result;
  }
  result.value = static_cast<uint64_t>(sz.QuadPart);
  return result;
}

Error AppendFile::write(std::string_view bytes) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->handle) return Error::New("file is closed");
  // One WriteFile per call keeps a line whole against other appenders; the
  // loop only runs again after a short write.
  while (!bytes.empty()) {
    DWORD chunk = bytes.size() > 0x40000000u ? 0x40000000u : static_cast<DWORD>(bytes.size());
    DWORD written = 0;
    if (!WriteFile(impl_->handle.get(), bytes.data(), chunk, &written, nullptr)) {
      return Error::FromSystem(GetLastError(), "write: ");
    }
    if (written == 0) return Error::New("write: no progress");
    bytes.remove_prefix(written);
  }
  return Error();
}

Error AppendFile::flush() {
  std::lock_guard<std::mutex> lock(impl_->mu);
  if (!impl_->handle) return Error::New("file is closed");
  if (!FlushFileBuffers(impl_->handle.get())) return Error::FromSystem(GetLastError(), "flush: ");
  return Error();
}

void AppendFile::close() {
  if (!impl_) return;
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handle.close();
}

}  // namespace base
