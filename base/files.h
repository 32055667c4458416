// Task-level file operations: the seam through which the updater touches the
// file system. Windows implementation in files_win32.cpp (wide W calls on the
// "\\?\" form of the full path, so paths past 260 characters work), POSIX
// implementation in files_posix.cpp (a stand-in that treats "\" as a
// separator the way Windows does, for the native tests).
//
// Errors carry the system code and the system's text ("open <path>: <text>"),
// so callers can test "access denied" by code as well as by text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_stamp.h"

namespace base {

// The absolute, cleaned form of a path: GetFullPathNameW on Windows, which
// resolves a relative path against the current directory and "." / ".."
// elements; on POSIX the same done lexically. An empty path counts as ".".
Result<std::string> fullPath(const std::string& path);

struct FileInfo {
  bool isDirectory = false;
  bool readOnly = false;
  uint64_t size = 0;
};

// The path as the system's other facilities (starting a process, a working
// directory) take it: unchanged on Windows; on POSIX with "\" turned into
// "/", as this seam does for its own calls.
std::string systemPathForm(const std::string& path);

// Facts about whatever exists at `path`; an error when nothing does or it
// cannot be reached.
Result<FileInfo> fileInfo(const std::string& path);
bool pathExists(const std::string& path);
bool isDirectory(const std::string& path);

// Creates the folder and every missing parent. An existing folder is fine;
// an existing file in the way is an error.
Error createDirectories(const std::string& path);

// An ordinary writable file, created or truncated, open for writing.
class FileWriter {
 public:
  ~FileWriter();  // closes
  FileWriter(const FileWriter&) = delete;
  FileWriter& operator=(const FileWriter&) = delete;

  Error write(const void* data, size_t size);
  // Waits until what was written is on the disk (FlushFileBuffers; fsync),
  // so that a crash of the system soon after cannot leave the file with
  // its size but not its content.
  Error flush();
  // Sends what was written (data and sizes) on to the device, without
  // waiting for the device's own cache to take it in: a flush of many files
  // is then one flush of the volume after them (HeldFolder::flushVolume),
  // not one device flush each.
  // Windows: NtFlushBuffersFileEx with FLUSH_FLAGS_NO_SYNC where the system
  // has it (Windows 10 1709 on), else FlushFileBuffers; POSIX: the write-out
  // of the file's pages started (sync_file_range), which syncfs waits for.
  Error flushToDevice();
  // After the last write: sets the file's write time to now and returns its
  // stamp, the one a listing of its folder gives once it is closed. Windows
  // sets the write time of a file written through a handle when that handle
  // closes, unless it was set on the handle: set here, it stays.
  Result<FileStamp> seal();
  Error close();  // a second close does nothing

  struct Impl;
  explicit FileWriter(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<FileWriter>> createFile(const std::string& path);

// A file open for reading.
class FileReader {
 public:
  ~FileReader();
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;

  // Reads up to `size` bytes; 0 at the end of the file.
  Result<size_t> read(void* buffer, size_t size);
  // The size of the open file.
  Result<uint64_t> size();

  struct Impl;
  explicit FileReader(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

Result<std::unique_ptr<FileReader>> openForReading(const std::string& path);

// The whole content of a (small) file.
Result<std::string> readWholeFile(const std::string& path);

// Deletes a file (not a folder).
Error removeFile(const std::string& path);

// Deletes an empty folder.
Error removeDirectory(const std::string& path);

// The names of the files and folders in `folder` ("." and ".." left out),
// in no particular order.
Result<std::vector<std::string>> listDirectory(const std::string& folder);

// A text that two full paths share exactly when the file system takes them
// for one name regardless of letter case: on Windows the system's own
// upper-casing of file names (LCMapStringEx with file-system casing, the
// mapping CompareStringOrdinal uses to ignore case); on POSIX, which has no
// such rule, Unicode simple case folding stands in for it.
std::string fileNameKey(const std::string& fullPath);

// Whether a new file may be made at `path`: the file is created (nothing
// may be there yet, so nothing is overwritten) and removed at once. The
// error is the one createFile would give ("open <path>: <text>").
Error probeFileCreation(const std::string& path);

struct DiskSpace {
  uint64_t available = 0;    // bytes this process may still write (quotas included)
  uint64_t clusterSize = 0;  // the unit a file's size is rounded up to
};

// The room left on the volume that holds `folder` (an existing folder).
Result<DiskSpace> diskSpace(const std::string& folder);

// Clears the read-only attribute when it is set (Windows); on POSIX gives
// the owner write permission. Nothing to do is no error.
Error clearReadOnly(const std::string& path);

// Moves `from` to `to`, replacing an existing `to` in one step so that `to`
// always holds either its old or its new content (MoveFileExW with
// MOVEFILE_REPLACE_EXISTING / rename).
Error replaceFile(const std::string& from, const std::string& to);

// What became of a move of a file that was stamped when it was written.
struct StampedMove {
  enum Outcome {
    moved,
    missing,  // nothing is at `from` any more
    changed,  // something else is: another file, another version, a link, a folder
    failed,   // the move itself failed; `err` says why
  };
  Outcome outcome = moved;
  Error err;
};

// Moves the file at `from` to `to` as replaceFile does, when it is still the
// file stamped `stamp`, as far as its facts tell: the file is opened as
// itself (a link there is the link, never what it leads to), its size and
// write time are read and it is moved through that one handle (Windows:
// FILE_RENAME_INFO), so that nothing put in its place between the look and
// the move is moved. Windows compares size, write time and attributes (one
// query: the file id would cost a second one on every move); POSIX the
// whole stamp, from lstat, then rename.
StampedMove moveIfUnchanged(const std::string& from, const std::string& to, const FileStamp& stamp);

// Classifies a file error by its system code: access denied
// (ERROR_ACCESS_DENIED; EACCES/EPERM on POSIX) and a file held open by
// someone else (ERROR_SHARING_VIOLATION / ERROR_LOCK_VIOLATION; POSIX has
// no such error, ETXTBSY comes closest).
bool isAccessDeniedError(const Error& err);
bool isSharingViolationError(const Error& err);
// Something has the name already (ERROR_ALREADY_EXISTS / ERROR_FILE_EXISTS;
// EEXIST).
bool isAlreadyExistsError(const Error& err);

}  // namespace base
