#include <windows.h>

#include <cstdint>

#include "base/files.h"
#include "base/folder_lock.h"
#include "base/format.h"
#include "base/handle_traits_win32.h"
#include "base/win_string.h"

namespace base {

struct FolderLock::Impl {
  ScopedWinHandle mutex;
};

FolderLock::FolderLock(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FolderLock::~FolderLock() = default;

uintptr_t FolderLock::systemHandle() const { return reinterpret_cast<uintptr_t>(impl_->mutex.get()); }

Result<std::unique_ptr<FolderLock>> tryLockFolder(const std::string& purpose, const std::string& folder) {
  auto full = fullPath(folder);
  if (!full.ok()) return {nullptr, full.err};
  // A mutex name cannot hold the path itself (no backslash is allowed):
  // a 64-bit FNV-1a of its key stands for it.
  uint64_t hash = 14695981039346656037ull;
  for (unsigned char c : fileNameKey(full.value)) hash = (hash ^ c) * 1099511628211ull;
  // Global: an updater run elevated and one run by the user see each other.
  const std::wstring name = widen(format("Global\\%s-%08X%08X", purpose, static_cast<uint32_t>(hash >> 32),
                                         static_cast<uint32_t>(hash)));
  // The mutex is the lock while it exists: the system removes it with the
  // last handle, that of a killed process too, and a child that inherited
  // a handle keeps it (ownership would end with the thread that took it).
  ScopedWinHandle mutex(CreateMutexW(nullptr, FALSE, name.c_str()));
  const DWORD code = GetLastError();
  // ERROR_ACCESS_DENIED: made by another user, with rights that keep us out.
  if (code == ERROR_ALREADY_EXISTS || (!mutex && code == ERROR_ACCESS_DENIED)) return {nullptr, {}};
  if (!mutex) return {nullptr, Error::FromSystem(code, "CreateMutex: ")};
  auto impl = std::make_unique<FolderLock::Impl>();
  impl->mutex = std::move(mutex);
  return {std::make_unique<FolderLock>(std::move(impl)), {}};
}

}  // namespace base
