// Windows side of the file seam. Every path goes to the W calls in the
// "\\?\" form of its full path (base::longPath), so that folders deeper
// than 260 characters work as they do for the application itself.
#include <windows.h>
#include <winternl.h>

#include <algorithm>
#include <cstddef>
#include <vector>

#include "base/files.h"
#include "base/handle_traits_win32.h"
#include "base/utf.h"
#include "base/win_string.h"

namespace base {

namespace {

// Searching backwards from position 0 can match only at the start, so a miss does not scan the
// rest of the string.
bool startsWith(const std::wstring& s, const wchar_t* prefix) {
  return s.rfind(prefix, 0) == 0;
}

// Asks GetFullPathNameW twice: first for the room needed, then for the text. An empty path stands
// for the current directory.
Result<std::wstring> fullPathW(const std::wstring& path) {
  std::wstring in = path.empty() ? L"." : path;
  DWORD need = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (need == 0) return {L"", Error::FromSystem(GetLastError(), "GetFullPathName " + narrow(in) + ": ")};
  std::vector<wchar_t> buf(need + 1);
  DWORD got = GetFullPathNameW(in.c_str(), static_cast<DWORD>(buf.size()), buf.data(), nullptr);
  // On success the count leaves out the terminator, so it is below the buffer's size. A count as
  // large as the buffer means the path no longer fits, as when another thread changed the current
  // directory between the two calls.
  if (got == 0 || got >= buf.size()) {
    return {L"", Error::FromSystem(GetLastError(), "GetFullPathName " + narrow(in) + ": ")};
  }
  return {std::wstring(buf.data(), got), {}};
}

// The text names the path as the caller of this helper gave it, not the "\\?\" form handed to the
// system. The code stays in the Error, where the is...Error functions at the end look for it.
Error systemError(DWORD code, const std::string& op, const std::string& path) {
  return Error::FromSystem(code, op + " " + path + ": ");
}

// NtQueryInformationFile's class of the facts a directory listing gives
// (times, sizes, attributes), which winternl.h does not name.
constexpr auto kFileNetworkOpenInformation = static_cast<FILE_INFORMATION_CLASS>(34);

}  // namespace

// Nothing to convert here: the calls below apply longPath themselves, each at the point of use.
std::string systemPathForm(const std::string& path) { return path; }

Result<std::string> fullPath(const std::string& path) {
  auto full = fullPathW(widen(path));
  if (!full.ok()) return {"", full.err};
  // GetFullPathNameW keeps doubled separators and a trailing one; drop them
  // so the result is the cleaned form callers compare.
  const std::wstring& f = full.value;
  std::wstring out;
  // The two separators that open a share's path (\\server\share) carry meaning and must survive
  // the collapsing below.
  size_t keepLeading = startsWith(f, L"\\\\") ? 2 : 0;
  for (size_t i = 0; i < f.size(); ++i) {
    if (i >= keepLeading && f[i] == L'\\' && !out.empty() && out.back() == L'\\' && out.size() > keepLeading) {
      continue;
    }
    out += f[i];
  }
  bool driveRoot = out.size() == 3 && out[1] == L':';
  if (out.size() > 1 && out.back() == L'\\' && !driveRoot && out.size() > keepLeading) out.pop_back();
  return {narrow(out), {}};
}

Result<FileInfo> fileInfo(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExW(longPath(path).c_str(), GetFileExInfoStandard, &data)) {
    return {{}, systemError(GetLastError(), "stat", path)};
  }
  FileInfo info;
  info.isDirectory = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
  info.readOnly = (data.dwFileAttributes & FILE_ATTRIBUTE_READONLY) != 0;
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 0 give 4294967296 bytes.
  info.size = (static_cast<uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
  return {info, {}};
}

Error createDirectories(const std::string& path) {
  auto full = fullPath(path);
  if (!full.ok()) return full.err;
  const std::string& p = full.value;
  if (isDirectory(p)) return {};
  size_t sep = p.find_last_of('\\');
  if (sep != std::string::npos && sep > 0) {
    std::string parent = p.substr(0, sep);
    // Cutting C:\a at its last separator leaves C:, which would mean the drive's current directory
    // rather than its root.
    if (parent.size() == 2 && parent[1] == ':') parent += '\\';
    if (parent != p) {
      if (Error err = createDirectories(parent)) return err;
    }
  }
  if (!CreateDirectoryW(longPath(p).c_str(), nullptr)) {
    DWORD code = GetLastError();
    // Someone else may have created the folder since the check above, which is as good as success.
    // A file of that name is still an error. The code was saved first because isDirectory may
    // change the last error.
    if (code == ERROR_ALREADY_EXISTS && isDirectory(p)) return {};
    return systemError(code, "mkdir", path);
  }
  return {};
}

struct FileWriter::Impl {
  ScopedWinHandle h;
  std::string path;
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// A destructor cannot report a failed close, so the error is dropped. A caller that needs it calls
// close() itself beforehand.
FileWriter::~FileWriter() { (void)close(); }

// Loops until everything is written, moving on by what the system took each time. After an error,
// the parts already written remain in the file. A size of zero succeeds without looking at the
// handle.
Error FileWriter::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (!impl_->h) return Error::New("write " + impl_->path + ": file already closed");
    // WriteFile counts in 32 bits, so one call gets at most 1 GiB: 2.5 GiB goes out as 1, 1 and
    // 0.5 GiB.
    DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
    DWORD written = 0;
    if (!WriteFile(impl_->h.get(), p, chunk, &written, nullptr)) {
      return systemError(GetLastError(), "write", impl_->path);
    }
    p += written;
    size -= written;
  }
  return {};
}

Error FileWriter::flush() {
  if (!impl_->h) return Error::New("flush " + impl_->path + ": file already closed");
  if (!FlushFileBuffers(impl_->h.get())) return systemError(GetLastError(), "flush", impl_->path);
  return {};
}

namespace {

// NtFlushBuffersFileEx, from ntdll where the system has it (Windows 8 on).
using FlushBuffersFileEx = LONG(WINAPI*)(HANDLE, ULONG, PVOID, ULONG, PVOID);
constexpr ULONG kFlushNoSync = 0x00000002;  // FLUSH_FLAGS_NO_SYNC

// Looked up once, on the first call, and kept for the life of the process. Null where ntdll does
// not export it, which sends flushToDevice to the ordinary flush.
FlushBuffersFileEx flushBuffersFileEx() {
  static const FlushBuffersFileEx fn = reinterpret_cast<FlushBuffersFileEx>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtFlushBuffersFileEx")));
  return fn;
}

}  // namespace

// Tries to write the file's cached data out without asking the device to empty its own cache,
// which is the costly part of flush(). Whatever the reason that fails, flush() runs and its result
// is the one returned.
Error FileWriter::flushToDevice() {
  if (!impl_->h) return Error::New("flush " + impl_->path + ": file already closed");
  if (FlushBuffersFileEx fn = flushBuffersFileEx()) {
    // Laid out as an IO_STATUS_BLOCK, two pointer-sized fields, which the call fills in. A status
    // below zero is a failure.
    struct {
      LONG_PTR status;
      ULONG_PTR information;
    } io{};
    // Before Windows 10 1709 the flag is refused: a whole flush then.
    if (fn(impl_->h.get(), kFlushNoSync, nullptr, 0, &io) >= 0) return {};
  }
  return flush();
}

// Sets the write time, then reads id, size and time back through the same handle, so the stamp is
// of this very file whatever its path leads to by then. It belongs after the last write: a later
// one can change the size or time, and moveIfUnchanged would then report the file as changed.
Result<FileStamp> FileWriter::seal() {
  if (!impl_->h) return {{}, Error::New("stamp " + impl_->path + ": file already closed")};
  FILETIME now;
  GetSystemTimeAsFileTime(&now);
  BY_HANDLE_FILE_INFORMATION info;
  // The time is read back rather than taken from `now`, because file systems may store it more
  // coarsely.
  if (!SetFileTime(impl_->h.get(), nullptr, nullptr, &now) || !GetFileInformationByHandle(impl_->h.get(), &info)) {
    return {{}, systemError(GetLastError(), "stamp", impl_->path)};
  }
  FileStamp stamp;
  stamp.id = (static_cast<uint64_t>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
  stamp.size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  // A count of 100 ns steps, the same unit as the lastWriteTime that moveIfUnchanged compares it
  // with.
  stamp.writeTime = static_cast<int64_t>((static_cast<uint64_t>(info.ftLastWriteTime.dwHighDateTime) << 32) |
                                         info.ftLastWriteTime.dwLowDateTime);
  return {stamp, {}};
}

Error FileWriter::close() {
  if (!impl_->h.close()) return systemError(GetLastError(), "close", impl_->path);
  return {};
}

// CREATE_ALWAYS empties a file that is already there, and is refused for a read-only one;
// clearReadOnly lifts that. Others may read and write the file meanwhile, but without
// FILE_SHARE_DELETE they cannot remove or rename it. The writer therefore has to be closed before
// moveIfUnchanged can open the file.
Result<std::unique_ptr<FileWriter>> createFile(const std::string& path) {
  ScopedWinHandle h(CreateFileW(longPath(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return {nullptr, systemError(GetLastError(), "open", path)};
  auto impl = std::make_unique<FileWriter::Impl>();
  impl->h = std::move(h);
  impl->path = path;
  return {std::make_unique<FileWriter>(std::move(impl)), {}};
}

struct FileReader::Impl {
  ScopedWinHandle h;
  std::string path;
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::~FileReader() = default;

// Makes a single ReadFile call, so it may return less than asked for, and at most 1 GiB. Zero
// bytes without an error means the end when size is not zero; a caller wanting more calls again.
Result<size_t> FileReader::read(void* buffer, size_t size) {
  DWORD chunk = size > (1u << 30) ? (1u << 30) : static_cast<DWORD>(size);
  DWORD got = 0;
  if (!ReadFile(impl_->h.get(), buffer, chunk, &got, nullptr)) {
    DWORD code = GetLastError();
    // A pipe whose writer has gone reports a broken pipe, which is its way of ending.
    if (code == ERROR_HANDLE_EOF || code == ERROR_BROKEN_PIPE) return {0, {}};
    return {0, systemError(code, "read", impl_->path)};
  }
  return {got, {}};
}

Result<uint64_t> FileReader::size() {
  LARGE_INTEGER size;
  if (!GetFileSizeEx(impl_->h.get(), &size)) return {0, systemError(GetLastError(), "stat", impl_->path)};
  return {static_cast<uint64_t>(size.QuadPart), {}};
}

// Sharing writes is needed to open a file that a FileWriter still holds, since its handle has
// write access. A folder is refused, as CreateFileW opens one only with
// FILE_FLAG_BACKUP_SEMANTICS.
Result<std::unique_ptr<FileReader>> openForReading(const std::string& path) {
  ScopedWinHandle h(CreateFileW(longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return {nullptr, systemError(GetLastError(), "open", path)};
  auto impl = std::make_unique<FileReader::Impl>();
  impl->h = std::move(h);
  impl->path = path;
  return {std::make_unique<FileReader>(std::move(impl)), {}};
}

// Windows refuses to delete a read-only file with "access denied"; clearReadOnly comes first for
// those.
Error removeFile(const std::string& path) {
  if (!DeleteFileW(longPath(path).c_str())) return systemError(GetLastError(), "remove", path);
  return {};
}

// Removes an empty folder only; its contents have to go first.
Error removeDirectory(const std::string& path) {
  if (!RemoveDirectoryW(longPath(path).c_str())) return systemError(GetLastError(), "rmdir", path);
  return {};
}

Result<std::vector<std::string>> listDirectory(const std::string& folder) {
  WIN32_FIND_DATAW data;
  // A search handle is closed with FindClose, not CloseHandle, so it is kept as a plain HANDLE.
  // FindExInfoBasic leaves out the short 8.3 names, which are not used here.
  HANDLE find = FindFirstFileExW((longPath(folder) + L"\\*").c_str(), FindExInfoBasic, &data,
                                 FindExSearchNameMatch, nullptr, 0);
  if (find == INVALID_HANDLE_VALUE) return {{}, systemError(GetLastError(), "list", folder)};
  std::vector<std::string> names;
  DWORD code = ERROR_NO_MORE_FILES;
  do {
    std::wstring name = data.cFileName;
    if (name != L"." && name != L"..") names.push_back(narrow(name));
  } while (FindNextFileW(find, &data) || (code = GetLastError()) != ERROR_NO_MORE_FILES);
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) return {{}, systemError(code, "list", folder)};
  return {names, {}};
}

// Two names are the same to the file system when their keys are equal: Main.exe and MAIN.EXE both
// give MAIN.EXE. The key is meant for comparing, as it loses the name's own spelling.
std::string fileNameKey(const std::string& fullPath) {
  std::wstring in = widen(fullPath);
  if (in.empty()) return "";
  // Without LCMAP_LINGUISTIC_CASING the mapping follows the file system's
  // rules, not a language's.
  int n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in.data(), static_cast<int>(in.size()), nullptr, 0,
                        nullptr, nullptr, 0);
  // If the mapping fails, the path is its own key, so it then matches only the same spelling.
  if (n <= 0) return fullPath;
  std::wstring out(static_cast<size_t>(n), L'\0');
  n = LCMapStringEx(LOCALE_NAME_INVARIANT, LCMAP_UPPERCASE, in.data(), static_cast<int>(in.size()), out.data(), n,
                    nullptr, nullptr, 0);
  if (n <= 0) return fullPath;
  out.resize(static_cast<size_t>(n));
  return narrow(out);
}

// Finds out whether a file can be created by creating one. CREATE_NEW leaves an existing file
// alone and fails, which isAlreadyExistsError recognises. The DELETE right is required by
// FILE_FLAG_DELETE_ON_CLOSE.
Error probeFileCreation(const std::string& path) {
  // Removed by the system when the handle closes, whatever happens to this
  // process in between.
  ScopedWinHandle h(CreateFileW(longPath(path).c_str(), GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                                FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr));
  if (!h) return systemError(GetLastError(), "open", path);
  return {};
}

Result<DiskSpace> diskSpace(const std::string& folder) {
  std::wstring dir = longPath(folder);
  // GetDiskFreeSpaceExW requires the trailing separator when the folder is on a share.
  if (dir.empty() || dir.back() != L'\\') dir += L'\\';
  ULARGE_INTEGER available, total, free;
  if (!GetDiskFreeSpaceExW(dir.c_str(), &available, &total, &free)) {
    return {{}, systemError(GetLastError(), "GetDiskFreeSpaceEx", folder)};
  }
  DiskSpace space;
  // What this user may still use, which a quota can make smaller than the volume's free space.
  space.available = available.QuadPart;
  // The cluster size is asked of the volume's root; a folder's own path is
  // not accepted there. 4 KiB, NTFS's usual cluster, when it cannot be read.
  space.clusterSize = 4096;
  wchar_t root[MAX_PATH];
  DWORD sectorsPerCluster, bytesPerSector, freeClusters, clusters;
  if (GetVolumePathNameW(dir.c_str(), root, MAX_PATH) &&
      GetDiskFreeSpaceW(root, &sectorsPerCluster, &bytesPerSector, &freeClusters, &clusters)) {
    // Multiplied in 64 bits: 8 sectors of 512 bytes give 4096. A failure of either call is no
    // error and leaves the default standing.
    space.clusterSize = uint64_t(sectorsPerCluster) * bytesPerSector;
  }
  return {space, {}};
}

Error clearReadOnly(const std::string& path) {
  std::wstring p = longPath(path);
  DWORD attrs = GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return systemError(GetLastError(), "chmod", path);
  if (!(attrs & FILE_ATTRIBUTE_READONLY)) return {};
  attrs &= ~static_cast<DWORD>(FILE_ATTRIBUTE_READONLY);
  // A file without attributes is expressed as FILE_ATTRIBUTE_NORMAL, which is valid only alone.
  // 0x01 becomes 0 and then 0x80, while 0x21 simply becomes 0x20.
  if (attrs == 0) attrs = FILE_ATTRIBUTE_NORMAL;
  if (!SetFileAttributesW(p.c_str(), attrs)) return systemError(GetLastError(), "chmod", path);
  return {};
}

// Without MOVEFILE_COPY_ALLOWED, a move to another volume fails instead of turning into a copy.
Error replaceFile(const std::string& from, const std::string& to) {
  if (!MoveFileExW(longPath(from).c_str(), longPath(to).c_str(), MOVEFILE_REPLACE_EXISTING)) {
    return systemError(GetLastError(), "rename", from + " " + to);
  }
  return {};
}

// Checks and renames through one handle, so another file put under the name in between is not
// moved by mistake. `changed` comes without an error, while `missing` and `failed` carry the
// system's.
StampedMove moveIfUnchanged(const std::string& from, const std::string& to, const FileStamp& stamp) {
  const std::string what = from + " " + to;
  // As MoveFileExW opens it: the entry itself, with the right to move it,
  // sharing everything, so that a refusal comes from whoever holds it.
  ScopedWinHandle h(CreateFileW(longPath(from).c_str(), DELETE | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) {
    const DWORD code = GetLastError();
    const bool gone = code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND;
    return {gone ? StampedMove::missing : StampedMove::failed, systemError(code, "rename", what)};
  }
  // One query of the open file's facts (GetFileInformationByHandle would
  // ask the volume's too, which costs Wine a look at its mounts each time):
  // its size, write time and attributes. The look before the moves compared
  // the file id as well.
  struct {
    // The system fills this by position, so the order and width of the fields must stay as they
    // are.
    LARGE_INTEGER creationTime, lastAccessTime, lastWriteTime, changeTime;
    LARGE_INTEGER allocationSize, endOfFile;
    ULONG fileAttributes;
  } facts{};  // FILE_NETWORK_OPEN_INFORMATION
  IO_STATUS_BLOCK io{};
  const NTSTATUS status = NtQueryInformationFile(h.get(), &io, &facts, sizeof facts, kFileNetworkOpenInformation);
  // Turned into a Win32 code so that isAccessDeniedError and its neighbours work on this error
  // too.
  if (status < 0) return {StampedMove::failed, systemError(RtlNtStatusToDosError(status), "rename", what)};
  FileStamp now;
  now.size = static_cast<uint64_t>(facts.endOfFile.QuadPart);
  now.writeTime = facts.lastWriteTime.QuadPart;
  FileStamp expected = stamp;
  // The query gives no file id, so the stamp's id is cleared and size and write time decide.
  expected.id = 0;
  // A link or a folder now under the name counts as changed, whatever its size and time.
  if ((facts.fileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0 ||
      !now.sameVersion(expected)) {
    return {StampedMove::changed, {}};
  }
  // The new name in the system's own form: \??\C:\x for \\?\C:\x.
  std::wstring target = longPath(to);
  if (startsWith(target, L"\\\\?\\")) target.replace(0, 4, L"\\??\\");
  const size_t size = offsetof(FILE_RENAME_INFO, FileName) + (target.size() + 1) * sizeof(wchar_t);
  std::vector<char> buffer(size, 0);
  auto* rename = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
  rename->ReplaceIfExists = TRUE;
  rename->RootDirectory = nullptr;
  rename->FileNameLength = static_cast<DWORD>(target.size() * sizeof(wchar_t));
  std::copy(target.begin(), target.end(), rename->FileName);
  if (!SetFileInformationByHandle(h.get(), FileRenameInfo, rename, static_cast<DWORD>(size))) {
    return {StampedMove::failed, systemError(GetLastError(), "rename", what)};
  }
  return {StampedMove::moved, {}};
}

// Not only a matter of permissions: a read-only file, or a folder opened as a file, gives the same
// code.
bool isAccessDeniedError(const Error& err) { return err.systemCode() == ERROR_ACCESS_DENIED; }

bool isAlreadyExistsError(const Error& err) {
  const uint32_t code = err.systemCode();
  // CreateDirectoryW reports the first code, CreateFileW with CREATE_NEW the second.
  return code == ERROR_ALREADY_EXISTS || code == ERROR_FILE_EXISTS;
}

bool isSharingViolationError(const Error& err) {
  uint32_t code = err.systemCode();
  // The first comes from opening a file that another handle does not share, the second from
  // reading or writing a range that is locked.
  return code == ERROR_SHARING_VIOLATION || code == ERROR_LOCK_VIOLATION;
}

}  // namespace base
