// POSIX side of the file seam. The updater forms its paths the Windows way
// (backslashes), so every path is first turned into its POSIX form here;
// that keeps the native build a faithful stand-in for the tests.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cstdio>
#include <vector>

#include "base/case_fold.h"
#include "base/files.h"
#include "base/handle_traits_posix.h"
#include "base/stat_stamp_posix.h"
#include "base/system_info.h"

namespace base {

namespace {

// Converting twice does no harm: createDirectories passes its converted path on to isDirectory. A
// backslash cannot be part of a file name here.
std::string nativePath(const std::string& path) {
  std::string p = path;
  for (char& c : p) {
    if (c == '\\') c = '/';
  }
  return p;
}

Error systemError(int code, const std::string& op, const std::string& path) {
  return Error::FromSystem(static_cast<uint32_t>(code), op + " " + path + ": ");
}

// Lexical clean of an absolute POSIX path: repeated separators collapse,
// "." drops, ".." removes the element before it (and stays at the root).
std::string cleanAbsolute(const std::string& path) {
  // For "/a/./b/../c/" the elements are "", "a", ".", "b", "..", "c" and "": b is pushed and
  // popped again, which leaves a and c, joined as "/a/c".
  std::vector<std::string> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    if (elem.empty() || elem == ".") {
    } else if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
    } else {
      parts.push_back(elem);
    }
    i = j + 1;
  }
  std::string out;
  for (const auto& p : parts) out += "/" + p;
  return out.empty() ? "/" : out;
}

}  // namespace

std::string systemPathForm(const std::string& path) { return nativePath(path); }

Result<std::string> fullPath(const std::string& path) {
  // The "." put in for an empty path makes sure that p[0] is a real character. With "/w" as the
  // current directory, "rel\x" ends as "/w/rel/x".
  std::string p = nativePath(path.empty() ? "." : path);
  if (p[0] != '/') {
    auto cwd = currentDirectory();
    if (!cwd.ok()) return {"", cwd.err};
    p = cwd.value + "/" + p;
  }
  return {cleanAbsolute(p), {}};
}

Result<FileInfo> fileInfo(const std::string& path) {
  struct stat st;
  // stat follows links: a link is described by what it leads to, and a dangling one counts as
  // nothing there.
  if (::stat(nativePath(path).c_str(), &st) != 0) return {{}, systemError(errno, "stat", path)};
  FileInfo info;
  info.isDirectory = S_ISDIR(st.st_mode);
  // Looks at the owner's write bit alone, the one clearReadOnly sets, not at whether this process
  // may write.
  info.readOnly = (st.st_mode & S_IWUSR) == 0;
  info.size = static_cast<uint64_t>(st.st_size);
  return {info, {}};
}

// Climbs by recursion to the first folder that exists and makes the missing ones on the way back:
// with only "/r" there, "/r/x/y" makes "/r/x" first, then "/r/x/y".
Error createDirectories(const std::string& path) {
  std::string p = nativePath(path);
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  if (p.empty()) return {};
  if (isDirectory(p)) return {};
  size_t slash = p.find_last_of('/');
  if (slash != std::string::npos && slash > 0) {
    if (Error err = createDirectories(p.substr(0, slash))) return err;
  }
  if (::mkdir(p.c_str(), 0755) != 0) {
    // Saved first, since isDirectory may overwrite errno. EEXIST with a folder there means that
    // someone else made it after the check above; with a file there it stays an error.
    int code = errno;
    if (code == EEXIST && isDirectory(p)) return {};
    return systemError(code, "mkdir", path);
  }
  return {};
}

struct FileWriter::Impl {
  ScopedFd fd;
  std::string path;
};

FileWriter::FileWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// An error from closing is lost here, so a caller that must know of it calls close() itself.
FileWriter::~FileWriter() { (void)close(); }

// One system call may take only part of the data, so the loop moves on by what was taken: of 10
// bytes with 4 taken, 6 are left for the next round. A call interrupted by a signal is repeated.
Error FileWriter::write(const void* data, size_t size) {
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    if (!impl_->fd) return Error::New("write " + impl_->path + ": file already closed");
    ssize_t n = ::write(impl_->fd.get(), p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return systemError(errno, "write", impl_->path);
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

Error FileWriter::flush() {
  if (!impl_->fd) return Error::New("flush " + impl_->path + ": file already closed");
  while (::fsync(impl_->fd.get()) != 0) {
    if (errno != EINTR) return systemError(errno, "flush", impl_->path);
  }
  return {};
}

// Offset 0 with length 0 covers the file from its start to its end. ESPIPE says that the
// descriptor is of a kind this call does not serve, and is not treated as an error.
Error FileWriter::flushToDevice() {
  if (!impl_->fd) return Error::New("flush " + impl_->path + ": file already closed");
  // Started, not waited for: syncfs() waits for it, with the metadata.
  if (::sync_file_range(impl_->fd.get(), 0, 0, SYNC_FILE_RANGE_WRITE) != 0 && errno != ESPIPE) {
    return systemError(errno, "flush", impl_->path);
  }
  return {};
}

Result<FileStamp> FileWriter::seal() {
  if (!impl_->fd) return {{}, Error::New("stamp " + impl_->path + ": file already closed")};
  // The write time is left as it is: closing changes nothing of it here.
  struct stat st;
  // moveIfUnchanged builds its stamp with stampOf too, so the two can be compared. A write after
  // this point makes the returned stamp out of date.
  if (::fstat(impl_->fd.get(), &st) != 0) return {{}, systemError(errno, "stamp", impl_->path)};
  return {stampOf(st), {}};
}

Error FileWriter::close() {
  if (!impl_->fd.close()) return systemError(errno, "close", impl_->path);
  return {};
}

Result<std::unique_ptr<FileWriter>> createFile(const std::string& path) {
  ScopedFd fd(::open(nativePath(path).c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
  if (!fd) return {nullptr, systemError(errno, "open", path)};
  auto impl = std::make_unique<FileWriter::Impl>();
  impl->fd = std::move(fd);
  impl->path = path;
  return {std::make_unique<FileWriter>(std::move(impl)), {}};
}

struct FileReader::Impl {
  ScopedFd fd;
  std::string path;
};

FileReader::FileReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
FileReader::~FileReader() = default;

// May give fewer bytes than asked for before the end of the file, so a caller loops until it gets
// 0, as readWholeFile does.
Result<size_t> FileReader::read(void* buffer, size_t size) {
  for (;;) {
    ssize_t n = ::read(impl_->fd.get(), buffer, size);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno != EINTR) return {0, systemError(errno, "read", impl_->path)};
  }
}

Result<uint64_t> FileReader::size() {
  struct stat st;
  if (::fstat(impl_->fd.get(), &st) != 0) return {0, systemError(errno, "stat", impl_->path)};
  return {static_cast<uint64_t>(st.st_size), {}};
}

Result<std::unique_ptr<FileReader>> openForReading(const std::string& path) {
  ScopedFd fd(::open(nativePath(path).c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return {nullptr, systemError(errno, "open", path)};
  // Windows refuses to open a folder as a file; do the same here.
  struct stat st;
  // A read-only open() of a folder succeeds on POSIX, so the refusal has to be made by hand.
  if (::fstat(fd.get(), &st) == 0 && S_ISDIR(st.st_mode)) return {nullptr, systemError(EISDIR, "open", path)};
  auto impl = std::make_unique<FileReader::Impl>();
  impl->fd = std::move(fd);
  impl->path = path;
  return {std::make_unique<FileReader>(std::move(impl)), {}};
}

Error removeFile(const std::string& path) {
  if (::unlink(nativePath(path).c_str()) != 0) return systemError(errno, "remove", path);
  return {};
}

Error removeDirectory(const std::string& path) {
  if (::rmdir(nativePath(path).c_str()) != 0) return systemError(errno, "rmdir", path);
  return {};
}

Result<std::vector<std::string>> listDirectory(const std::string& folder) {
  DIR* dir = ::opendir(nativePath(folder).c_str());
  if (!dir) return {{}, systemError(errno, "list", folder)};
  std::vector<std::string> names;
  // readdir returns null both at the end and on failure; errno, cleared beforehand, tells the two
  // apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    std::string name = entry->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  // Taken before closedir, which may overwrite it.
  int code = errno;
  ::closedir(dir);
  if (code != 0) return {{}, systemError(code, "list", folder)};
  return {names, {}};
}

// Separators are unified before the case is folded, so "C:\App" and "c:/app" share one key.
std::string fileNameKey(const std::string& fullPath) { return foldCase(nativePath(fullPath)); }

Error probeFileCreation(const std::string& path) {
  const std::string p = nativePath(path);
  // O_EXCL makes the open fail when anything has the name, even a dangling link, so no existing
  // file is opened or emptied.
  ScopedFd fd(::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666));
  if (!fd) return systemError(errno, "open", path);
  fd.close();
  if (::unlink(p.c_str()) != 0) return systemError(errno, "remove", path);
  return {};
}

Result<DiskSpace> diskSpace(const std::string& folder) {
  struct statvfs st;
  if (::statvfs(nativePath(folder).c_str(), &st) != 0) return {{}, systemError(errno, "statvfs", folder)};
  DiskSpace space;
  // f_bavail leaves out the blocks reserved for root and counts in units of f_frsize: 1000 blocks
  // of 4096 bytes are 4096000 bytes.
  space.available = static_cast<uint64_t>(st.f_bavail) * st.f_frsize;
  space.clusterSize = st.f_frsize;
  return {space, {}};
}

Error clearReadOnly(const std::string& path) {
  struct stat st;
  std::string p = nativePath(path);
  if (::stat(p.c_str(), &st) != 0) return systemError(errno, "chmod", path);
  if (st.st_mode & S_IWUSR) return {};
  // The mask drops the file type and keeps the permission and special bits: 0444 becomes 0644.
  if (::chmod(p.c_str(), (st.st_mode & 07777) | S_IWUSR) != 0) return systemError(errno, "chmod", path);
  return {};
}

Error replaceFile(const std::string& from, const std::string& to) {
  if (::rename(nativePath(from).c_str(), nativePath(to).c_str()) != 0) {
    return systemError(errno, "rename", from + " " + to);
  }
  return {};
}

StampedMove moveIfUnchanged(const std::string& from, const std::string& to, const FileStamp& stamp) {
  struct stat st;
  // lstat looks at a link itself, so the S_ISREG test below turns a link down, as it does a
  // folder.
  if (::lstat(nativePath(from).c_str(), &st) != 0) {
    const int code = errno;
    const Error err = systemError(code, "rename", from + " " + to);
    // ENOTDIR means that a parent in the path is not a folder, so nothing can be at `from` either.
    return {code == ENOENT || code == ENOTDIR ? StampedMove::missing : StampedMove::failed, err};
  }
  if (!S_ISREG(st.st_mode) || !stampOf(st).sameVersion(stamp)) return {StampedMove::changed, {}};
  if (Error err = replaceFile(from, to)) return {StampedMove::failed, err};
  return {StampedMove::moved, {}};
}

bool isAccessDeniedError(const Error& err) {
  uint32_t code = err.systemCode();
  return code == EACCES || code == EPERM;
}

// ETXTBSY comes up when a program that is being executed is opened for writing.
bool isSharingViolationError(const Error& err) { return err.systemCode() == ETXTBSY; }

bool isAlreadyExistsError(const Error& err) { return err.systemCode() == EEXIST; }

}  // namespace base
