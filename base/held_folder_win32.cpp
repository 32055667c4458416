#include <windows.h>
#include <winternl.h>

#include "base/handle_traits_win32.h"
#include "base/held_folder.h"
#include "base/list_folder_win32.h"
#include "base/win_string.h"

namespace base {

namespace {

// Deeper than any tree the program makes: a tree deeper still is left as
// it is rather than walked without end.
constexpr int kDeepest = 128;

constexpr ULONG kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// A folder held: nobody may rename or remove it meanwhile.
constexpr ULONG kShareHeld = FILE_SHARE_READ | FILE_SHARE_WRITE;
constexpr ACCESS_MASK kFolderAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | DELETE;

// FileDispositionInfoEx and its record's flags (Windows 10 1709 on), which
// the headers name only for builds aimed at that version.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
struct DispositionEx {
  DWORD flags;
};
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
constexpr DWORD kDispositionIgnoreReadOnly = 0x10;

Error systemError(DWORD code, const std::string& op, const std::string& path) {
  return Error::FromSystem(code, op + " " + path + ": ");
}

// One element, never a path: a separator would let the system walk past
// the checks, a colon name a stream.
bool isElement(const std::string& name) {
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\:") == std::string::npos;
}

// Opens `name` in the folder `root` without following it, whatever it is:
// a link is opened as the link (FILE_OPEN_REPARSE_POINT). The system's
// error code on failure.
HANDLE openIn(HANDLE root, const std::string& name, ACCESS_MASK access, ULONG share, ULONG disposition, ULONG options,
              ULONG attributes, DWORD* error) {
  std::wstring wide = widen(name);
  UNICODE_STRING unicode;
  unicode.Buffer = wide.data();
  unicode.Length = unicode.MaximumLength = static_cast<USHORT>(wide.size() * sizeof(wchar_t));
  OBJECT_ATTRIBUTES object;
  InitializeObjectAttributes(&object, &unicode, OBJ_CASE_INSENSITIVE, root, nullptr);
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  const NTSTATUS status = NtCreateFile(&h, access | SYNCHRONIZE, &object, &io, nullptr, attributes, share, disposition,
                                       options | FILE_OPEN_REPARSE_POINT | FILE_SYNCHRONOUS_IO_NONALERT, nullptr, 0);
  if (status < 0) {
    *error = RtlNtStatusToDosError(status);
    return nullptr;
  }
  return h;
}

// The attributes of what a handle holds; INVALID_FILE_ATTRIBUTES when unknown.
DWORD attributesOf(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return INVALID_FILE_ATTRIBUTES;
  return tag.FileAttributes;
}

// Whether the entry at `path` shows as a link where it is listed. Windows
// says so of the handle opened as the link too; Wine opens a Unix symbolic
// link as what it leads to, and shows one to a folder as a reparse point
// only here.
bool listedAsLink(const std::string& path) {
  const DWORD attributes = GetFileAttributesW(longPath(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
bool isFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }

// Marks what the handle holds for removal when its last handle closes: a
// file, a link itself, an empty folder. POSIX semantics, as DeleteFileW
// has on NTFS since Windows 10 1903, take the name away at once even while
// a scanner holds the file; older systems take the plain disposition.
DWORD markForRemoval(HANDLE h) {
  DispositionEx ex{kDispositionDelete | kDispositionPosixSemantics | kDispositionIgnoreReadOnly};
  if (SetFileInformationByHandle(h, kFileDispositionInfoEx, &ex, sizeof ex)) return 0;
  const DWORD exError = GetLastError();
  // A folder that is not empty refuses either way.
  if (exError == ERROR_DIR_NOT_EMPTY) return exError;
  FILE_DISPOSITION_INFO plain{};
  plain.DeleteFile = TRUE;
  if (SetFileInformationByHandle(h, FileDispositionInfo, &plain, sizeof plain)) return 0;
  return GetLastError();
}

}  // namespace

struct HeldFolder::Impl {
  ScopedWinHandle h;
  std::string path;
  bool removable = false;  // opened by openFolder or makeFolder: with delete access

  std::string pathOf(const std::string& child) const { return path + "\\" + child; }

  Error removeTreeAt(const std::string& child, bool listedLink, int depth) const;
  Error removeChildren(int depth) const;
};

HeldFolder::HeldFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFolder::~HeldFolder() = default;

const std::string& HeldFolder::path() const { return impl_->path; }

Result<std::unique_ptr<HeldFolder>> HeldFolder::open(const std::string& path) {
  ScopedWinHandle h(CreateFileW(longPath(path).c_str(), FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES,
                                kShareAll, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h) return {nullptr, systemError(GetLastError(), "open", path)};
  if (!isFolder(attributesOf(h.get()))) return {nullptr, systemError(ERROR_DIRECTORY, "open", path)};
  auto impl = std::make_unique<Impl>();
  impl->h = std::move(h);
  impl->path = path;
  return {std::make_unique<HeldFolder>(std::move(impl)), {}};
}

Result<std::vector<StampedEntry>> HeldFolder::list() const { return listOpenFolder(impl_->h.get(), impl_->path); }

Result<std::unique_ptr<HeldFolder>> HeldFolder::openFolder(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return {nullptr, systemError(ERROR_INVALID_NAME, "open", path)};
  DWORD error = 0;
  ScopedWinHandle h(openIn(impl_->h.get(), name, kFolderAccess, kShareHeld, FILE_OPEN, FILE_DIRECTORY_FILE, 0, &error));
  if (!h) return {nullptr, systemError(error, "open", path)};
  const DWORD attributes = attributesOf(h.get());
  if (attributes == INVALID_FILE_ATTRIBUTES || !isFolder(attributes) || isLink(attributes) || listedAsLink(path)) {
    return {nullptr, systemError(ERROR_CANT_ACCESS_FILE, "open", path)};
  }
  auto impl = std::make_unique<Impl>();
  impl->h = std::move(h);
  impl->path = path;
  impl->removable = true;
  return {std::make_unique<HeldFolder>(std::move(impl)), {}};
}

Result<std::unique_ptr<HeldFolder>> HeldFolder::makeFolder(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return {nullptr, systemError(ERROR_INVALID_NAME, "mkdir", path)};
  DWORD error = 0;
  // Made and opened in one step: nothing can be put in its place between.
  ScopedWinHandle h(openIn(impl_->h.get(), name, kFolderAccess, kShareHeld, FILE_CREATE, FILE_DIRECTORY_FILE,
                           FILE_ATTRIBUTE_NORMAL, &error));
  if (!h) return {nullptr, systemError(error, "mkdir", path)};
  auto impl = std::make_unique<Impl>();
  impl->h = std::move(h);
  impl->path = path;
  impl->removable = true;
  return {std::make_unique<HeldFolder>(std::move(impl)), {}};
}

Error HeldFolder::Impl::removeChildren(int depth) const {
  auto entries = listOpenFolder(h.get(), path);
  if (!entries.ok()) return entries.err;
  Error first;
  for (const StampedEntry& e : entries.value) {
    Error err = removeTreeAt(e.name, e.isLink, depth);
    if (err && !first) first = err;
  }
  return first;
}

Error HeldFolder::Impl::removeTreeAt(const std::string& child, bool listedLink, int depth) const {
  const std::string childPath = pathOf(child);
  if (!isElement(child)) return systemError(ERROR_INVALID_NAME, "remove", childPath);
  DWORD error = 0;
  // Held without delete sharing while it is emptied: it stays this folder.
  ScopedWinHandle entry(openIn(h.get(), child, kFolderAccess, kShareHeld, FILE_OPEN, 0, 0, &error));
  // A file that may not be read still goes by its delete right alone.
  if (!entry) {
    entry = ScopedWinHandle(openIn(h.get(), child, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, 0, &error));
  }
  if (!entry) return systemError(error, "remove", childPath);
  const DWORD attributes = attributesOf(entry.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) return systemError(GetLastError(), "remove", childPath);
  if (!isLink(attributes) && isFolder(attributes)) {
    // A link that the handle does not show as one (Wine) is neither entered
    // nor removed: removing it would remove what it leads to.
    if (listedLink || listedAsLink(childPath)) return systemError(ERROR_CANT_ACCESS_FILE, "remove", childPath);
    if (depth >= kDeepest) return systemError(ERROR_CANT_RESOLVE_FILENAME, "remove", childPath);
    Impl inner;
    inner.h = std::move(entry);
    inner.path = childPath;
    Error first = inner.removeChildren(depth + 1);
    if (DWORD code = markForRemoval(inner.h.get()); code != 0 && !first) first = systemError(code, "rmdir", childPath);
    return first;
  }
  if (!isLink(attributes) && (listedLink || listedAsLink(childPath))) {
    return systemError(ERROR_CANT_ACCESS_FILE, "remove", childPath);
  }
  // A file, or a link itself (opened as the link).
  if (DWORD code = markForRemoval(entry.get()); code != 0) return systemError(code, "remove", childPath);
  return {};
}

Error HeldFolder::removeTree(const std::string& name) const { return impl_->removeTreeAt(name, false, 0); }

Error HeldFolder::removeFileOrLink(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return systemError(ERROR_INVALID_NAME, "remove", path);
  DWORD error = 0;
  ScopedWinHandle h(openIn(impl_->h.get(), name, DELETE | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN, 0, 0, &error));
  if (!h) return systemError(error, "remove", path);
  const DWORD attributes = attributesOf(h.get());
  if (attributes == INVALID_FILE_ATTRIBUTES) return systemError(GetLastError(), "remove", path);
  if (!isLink(attributes) && (isFolder(attributes) || listedAsLink(path))) {
    return systemError(ERROR_DIRECTORY, "remove", path);
  }
  if (DWORD code = markForRemoval(h.get()); code != 0) return systemError(code, "remove", path);
  return {};
}

Error HeldFolder::removeEmptyFolder(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return systemError(ERROR_INVALID_NAME, "rmdir", path);
  DWORD error = 0;
  ScopedWinHandle h(openIn(impl_->h.get(), name, DELETE | FILE_READ_ATTRIBUTES, kShareHeld, FILE_OPEN,
                           FILE_DIRECTORY_FILE, 0, &error));
  if (!h) return systemError(error, "rmdir", path);
  const DWORD attributes = attributesOf(h.get());
  if (attributes == INVALID_FILE_ATTRIBUTES || !isFolder(attributes) || isLink(attributes) || listedAsLink(path)) {
    return systemError(ERROR_DIRECTORY, "rmdir", path);
  }
  if (DWORD code = markForRemoval(h.get()); code != 0) return systemError(code, "rmdir", path);
  return {};
}

Result<std::string> HeldFolder::readFile(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return {"", systemError(ERROR_INVALID_NAME, "open", path)};
  DWORD error = 0;
  ScopedWinHandle h(openIn(impl_->h.get(), name, FILE_READ_DATA | FILE_READ_ATTRIBUTES, kShareAll, FILE_OPEN,
                           FILE_NON_DIRECTORY_FILE, 0, &error));
  if (!h) return {"", systemError(error, "open", path)};
  const DWORD attributes = attributesOf(h.get());
  if (attributes == INVALID_FILE_ATTRIBUTES || isLink(attributes) || listedAsLink(path)) {
    return {"", systemError(ERROR_CANT_ACCESS_FILE, "open", path)};
  }
  std::string content;
  char buffer[8192];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(h.get(), buffer, sizeof buffer, &got, nullptr)) {
      const DWORD code = GetLastError();
      if (code == ERROR_HANDLE_EOF) break;
      return {"", systemError(code, "read", path)};
    }
    if (got == 0) break;
    content.append(buffer, got);
  }
  return {std::move(content), {}};
}

Result<std::unique_ptr<AppendFile>> HeldFolder::createAppendFile(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return {nullptr, systemError(ERROR_INVALID_NAME, "open", path)};
  DWORD error = 0;
  // FILE_CREATE: nothing that is there already is opened, a link included.
  // Appending alone (no FILE_WRITE_DATA) puts every write at the end.
  HANDLE h = openIn(impl_->h.get(), name, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, FILE_CREATE,
                    FILE_NON_DIRECTORY_FILE, FILE_ATTRIBUTE_NORMAL, &error);
  if (!h) return {nullptr, systemError(error, "open", path)};
  return {AppendFile::adopt(reinterpret_cast<uintptr_t>(h)), {}};
}

Error HeldFolder::flushVolume() const {
  // A file of its own, which no scanner holds yet: the flush of any file
  // ends with the device's cache. A name taken (by anything, a link too)
  // is passed over for the next.
  Error err;
  for (int n = 1; n <= 8; ++n) {
    const std::string name = n == 1 ? ".volume-flush" : ".volume-flush-" + std::to_string(n);
    DWORD error = 0;
    ScopedWinHandle h(openIn(impl_->h.get(), name, FILE_WRITE_DATA | DELETE, 0, FILE_CREATE,
                             FILE_NON_DIRECTORY_FILE | FILE_DELETE_ON_CLOSE, FILE_ATTRIBUTE_TEMPORARY, &error));
    if (!h) {
      err = systemError(error, "flush", impl_->pathOf(name));
      if (error == ERROR_FILE_EXISTS || error == ERROR_ALREADY_EXISTS) continue;
      return err;
    }
    if (!FlushFileBuffers(h.get())) return systemError(GetLastError(), "flush", impl_->pathOf(name));
    return {};
  }
  return err;
}

Error HeldFolder::removeWhole() {
  if (!impl_->h || !impl_->removable) return systemError(ERROR_INVALID_HANDLE, "rmdir", impl_->path);
  Error first = impl_->removeChildren(1);
  // The handle is the folder itself, whatever has its name now.
  if (DWORD code = markForRemoval(impl_->h.get()); code != 0 && !first) first = systemError(code, "rmdir", impl_->path);
  impl_->h.close();
  return first;
}

}  // namespace base
