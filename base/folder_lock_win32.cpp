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

namespace {

std::unique_ptr<FolderLock> heldLock(ScopedWinHandle file) {
  auto impl = std::make_unique<FolderLock::Impl>();
  impl->file = std::move(file);
  return std::make_unique<FolderLock>(std::move(impl));
}

}  // namespace

Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& folder, const std::string& lockFileName) {
  std::string path = folder;
  if (path.empty() || (path.back() != '\\' && path.back() != '/')) path += '\\';
  path += lockFileName;
  const std::wstring wide = longPath(path);
  // A file held open without sharing: whatever path reaches the folder (a
  // link, a short name, a substituted drive, a share) reaches this file,
  // and the system refuses a second open of it while this one lasts. A
  // child that inherited the handle keeps it open.
  for (int attempt = 1;; ++attempt) {
    // A new file of the lock's own, removed by the system with its last
    // handle. CREATE_NEW opens nothing that is there already, a link
    // included.
    ScopedWinHandle made(CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, CREATE_NEW,
                                     FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
    if (made) return {heldLock(std::move(made)), {}};
    DWORD code = GetLastError();
    if (code == ERROR_FILE_EXISTS || code == ERROR_ALREADY_EXISTS) {
      // Something has the name: another updater's lock, one a crash of the
      // system left, or anything else put there. It is opened as itself
      // (a link as the link) and held as it is, without removing it. The
      // delete right takes part in sharing (attributes alone would not):
      // a second such open is refused as the first kind is.
      ScopedWinHandle there(CreateFileW(wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, 0, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
      if (there) {
        FILE_ATTRIBUTE_TAG_INFO tag{};
        if (!GetFileInformationByHandleEx(there.get(), FileAttributeTagInfo, &tag, sizeof tag)) {
          return {nullptr, Error::FromSystem(GetLastError(), "lock " + path + ": ")};
        }
        if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
          // A link: removed as the link, and the name taken again.
          there.close();
          ScopedWinHandle link(CreateFileW(
              wide.c_str(), DELETE | FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr));
          FILE_DISPOSITION_INFO remove{TRUE};
          if (link && GetFileInformationByHandleEx(link.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
              (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
              SetFileInformationByHandle(link.get(), FileDispositionInfo, &remove, sizeof remove) &&
              attempt < kDeletePendingAttempts) {
            continue;
          }
          return {nullptr, Error::FromSystem(link ? GetLastError() : ERROR_CANT_ACCESS_FILE, "lock " + path + ": ")};
        }
        if ((tag.FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
          return {nullptr, Error::FromSystem(ERROR_DIRECTORY, "lock " + path + ": ")};
        }
        return {heldLock(std::move(there)), {}};
      }
      code = GetLastError();
    }
    if (code == ERROR_SHARING_VIOLATION) return {nullptr, {}};
    // A lock file whose holder has just let go cannot be opened until the
    // system has removed it.
    if (code == ERROR_ACCESS_DENIED && attempt < kDeletePendingAttempts) {
      Sleep(kDeletePendingPauseMs);
      continue;
    }
    return {nullptr, Error::FromSystem(code, "lock " + path + ": ")};
  }
}

}  // namespace base
