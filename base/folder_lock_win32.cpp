#include <windows.h>

#include <cstdint>

#include "base/folder_lock.h"
#include "base/handle_traits_win32.h"
#include "base/win_string.h"

namespace base {

namespace {

// A lock file whose holder has just let go is removed with its last handle,
// and cannot be opened until then ("access denied"): a moment's wait.
constexpr int kDeletePendingAttempts = 20;
constexpr DWORD kDeletePendingPauseMs = 25;

}  // namespace

struct FolderLock::Impl {
  ScopedWinHandle file;
};

FolderLock::FolderLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderLock::~FolderLock() = default;

uintptr_t FolderLock::systemHandle() const { return reinterpret_cast<uintptr_t>(impl_->file.get()); }

Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& folder, const std::string& lockFileName) {
  std::string path = folder;
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  path += lockFileName;
  // A file opened without sharing: whatever path reaches the folder (a
  // link, a short name, a substituted drive, a share) reaches this file,
  // and the system refuses a second open of it while this one lasts. A
  // child that inherited the handle keeps it open.
  for (int attempt = 1;; ++attempt) {
    ScopedWinHandle file(CreateFileW(longPath(path).c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_ALWAYS,
                                     FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (file) {
      auto impl = std::make_unique<FolderLock::Impl>();
      impl->file = std::move(file);
      return {std::make_unique<FolderLock>(std::move(impl)), {}};
    }
    const DWORD code = GetLastError();
    if (code == ERROR_SHARING_VIOLATION) return {nullptr, {}};
    if (code == ERROR_ACCESS_DENIED && attempt < kDeletePendingAttempts) {
      Sleep(kDeletePendingPauseMs);
      continue;
    }
    return {nullptr, Error::FromSystem(code, "lock " + path + ": ")};
  }
}

}  // namespace base
