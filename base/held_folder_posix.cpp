/*
 * Works in a folder through its open descriptor, so that renaming the folder or replacing part of
 * its path does not redirect the work. The public methods check that a name is a single element,
 * then hand it to an *at call relative to the descriptor, without following a link. Listing goes
 * through listAt, which the two recursive removals also use to find what to remove. A folder
 * opened inside another also keeps a descriptor of its parent and its name there, which
 * removeWhole needs; after removeWhole both descriptors are closed.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/files.h"
#include "base/handle_traits_posix.h"
#include "base/held_folder.h"
#include "base/stat_stamp_posix.h"

namespace base {

namespace {

// Deeper than any tree the program makes: a tree deeper still is left as
// it is rather than walked without end.
constexpr int kDeepest = 128;

// Callers pass errno, or a code of their own choice such as EINVAL for a bad name; the text handed
// on reads "open <path>: ".
Error systemError(int code, const std::string& op, const std::string& path) {
  return Error::FromSystem(static_cast<uint32_t>(code), op + " " + path + ": ");
}

// One element, never a path: a separator would walk past the checks.
bool isElement(const std::string& name) {
  // The backslash is refused as well, though POSIX allows it in a name, because pathOf joins with
  // it. A listed entry with such a name therefore stays, and so do the folders above it.
  return !name.empty() && name != "." && name != ".." && name.find_first_of("/\\") == std::string::npos;
}

// Gives the complete list or an error with an empty one, never a partial list, so callers may loop
// over the value even after a failure.
Result<std::vector<StampedEntry>> listAt(int folder, const std::string& path) {
  // A descriptor of its own: a copy (dup) would share the reading position.
  ScopedFd copy(::openat(folder, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!copy) return {{}, systemError(errno, "list", path)};
  DIR* dir = ::fdopendir(copy.get());
  if (!dir) return {{}, systemError(errno, "list", path)};
  (void)copy.release();  // the stream owns it now
  std::vector<StampedEntry> entries;
  int code = 0;
  for (;;) {
    // readdir returns null both at the end and on an error; only an errno cleared beforehand tells
    // them apart.
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (!d) {
      code = errno;
      break;
    }
    StampedEntry e;
    e.name = d->d_name;
    if (e.name == "." || e.name == "..") continue;
    struct stat st;
    if (::fstatat(folder, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // The entry was removed between readdir and this call, which is no error: it is left out of
      // the list.
      if (errno == ENOENT) continue;
      // Kept in `code`, and the loop left by break, so that closedir still runs and cannot
      // overwrite the reason.
      code = errno;
      break;
    }
    e.isDirectory = S_ISDIR(st.st_mode);
    e.isLink = S_ISLNK(st.st_mode);
    e.stamp = stampOf(st);
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  if (code != 0) return {{}, systemError(code, "list", path)};
  return {std::move(entries), {}};
}

}  // namespace

// What an object holds: `fd` is the folder itself, while `parent` and `name` are filled in by
// openFolder alone and stay unset after open.
struct HeldFolder::Impl {
  ScopedFd fd;
  std::string path;
  // For removeWhole: the folder it was opened in, and its name there.
  ScopedFd parent;
  std::string name;

  // In this file the joined text serves messages and path() only; the system calls on a child take
  // the descriptor and the bare name.
  std::string pathOf(const std::string& child) const { return path + "\\" + child; }

  Error removeTreeAt(const std::string& child, int depth) const;
};

HeldFolder::HeldFolder(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HeldFolder::~HeldFolder() = default;

const std::string& HeldFolder::path() const { return impl_->path; }

// No O_NOFOLLOW here, unlike openFolder: links in the caller's path are followed. With no parent
// recorded, removeWhole refuses such a folder.
Result<std::unique_ptr<HeldFolder>> HeldFolder::open(const std::string& path) {
  ScopedFd fd(::open(systemPathForm(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fd) return {nullptr, systemError(errno, "open", path)};
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  impl->path = path;
  return {std::make_unique<HeldFolder>(std::move(impl)), {}};
}

Result<std::vector<StampedEntry>> HeldFolder::list() const { return listAt(impl_->fd.get(), impl_->path); }

Result<std::unique_ptr<HeldFolder>> HeldFolder::openFolder(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return {nullptr, systemError(EINVAL, "open", path)};
  // O_NOFOLLOW: a link is refused (ELOOP), not followed.
  ScopedFd fd(::openat(impl_->fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return {nullptr, systemError(errno, "open", path)};
  // A duplicate, so that the new object does not depend on how long this one lives.
  ScopedFd parent(::dup(impl_->fd.get()));
  if (!parent) return {nullptr, systemError(errno, "open", path)};
  auto impl = std::make_unique<Impl>();
  impl->fd = std::move(fd);
  impl->path = path;
  impl->parent = std::move(parent);
  impl->name = name;
  return {std::make_unique<HeldFolder>(std::move(impl)), {}};
}

Result<std::unique_ptr<HeldFolder>> HeldFolder::makeFolder(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return {nullptr, systemError(EINVAL, "mkdir", path)};
  // mkdirat fails with EEXIST when anything has the name, a dangling link too. Making and opening
  // are separate steps; a link put there in between is refused by openFolder.
  if (::mkdirat(impl_->fd.get(), name.c_str(), 0755) != 0) return {nullptr, systemError(errno, "mkdir", path)};
  return openFolder(name);
}

// Depth first: a folder is opened, its entries are removed through that new descriptor, and then
// it is removed by name from the folder above. A failure does not stop the siblings from being
// removed.
Error HeldFolder::Impl::removeTreeAt(const std::string& child, int depth) const {
  const std::string path = pathOf(child);
  if (!isElement(child)) return systemError(EINVAL, "remove", path);
  struct stat st;
  if (::fstatat(fd.get(), child.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return systemError(errno, "remove", path);
  if (!S_ISDIR(st.st_mode)) {
    if (::unlinkat(fd.get(), child.c_str(), 0) != 0) return systemError(errno, "remove", path);
    return {};
  }
  // removeTree starts at 0, so folders at depths 0 to 127 are entered and one at 128 is refused
  // and stays, with those above it. Files and links at depth 128 still go, as they were handled
  // above.
  if (depth >= kDeepest) return systemError(ELOOP, "remove", path);
  Impl inner;
  // The entry may have changed since fstatat; O_NOFOLLOW and O_DIRECTORY make the open fail if it
  // is now a link or a file.
  inner.fd = ScopedFd(::openat(fd.get(), child.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!inner.fd) return systemError(errno, "remove", path);
  inner.path = path;
  Error first;
  auto entries = listAt(inner.fd.get(), path);
  if (!entries.ok()) first = entries.err;
  for (const StampedEntry& e : entries.value) {
    Error err = inner.removeTreeAt(e.name, depth + 1);
    if (err && !first) first = err;
  }
  // Tried even after an error below. When a child stayed, this fails too, but `first` keeps the
  // child's error, which tells the cause.
  if (::unlinkat(fd.get(), child.c_str(), AT_REMOVEDIR) != 0 && !first) first = systemError(errno, "rmdir", path);
  return first;
}

Error HeldFolder::removeTree(const std::string& name) const { return impl_->removeTreeAt(name, 0); }

Error HeldFolder::removeFileOrLink(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return systemError(EINVAL, "remove", path);
  struct stat st;
  if (::fstatat(impl_->fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    return systemError(errno, "remove", path);
  }
  // Refused before unlinkat, so that a folder gives EISDIR whatever code the system would use.
  if (S_ISDIR(st.st_mode)) return systemError(EISDIR, "remove", path);
  if (::unlinkat(impl_->fd.get(), name.c_str(), 0) != 0) return systemError(errno, "remove", path);
  return {};
}

Error HeldFolder::removeEmptyFolder(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return systemError(EINVAL, "rmdir", path);
  // A link is no folder here: ENOTDIR, and it stays.
  if (::unlinkat(impl_->fd.get(), name.c_str(), AT_REMOVEDIR) != 0) return systemError(errno, "rmdir", path);
  return {};
}

Result<std::string> HeldFolder::readFile(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return {"", systemError(EINVAL, "open", path)};
  // O_NONBLOCK keeps the open from waiting for a writer when the name is a FIFO; the S_ISREG check
  // then turns it away.
  ScopedFd fd(::openat(impl_->fd.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return {"", systemError(errno, "open", path)};
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return {"", systemError(errno, "open", path)};
  if (!S_ISREG(st.st_mode)) return {"", systemError(EINVAL, "open", path)};
  std::string content;
  char buffer[8192];
  for (;;) {
    ssize_t n = ::read(fd.get(), buffer, sizeof buffer);
    // A signal interrupted the read before any data came: it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {"", systemError(errno, "read", path)};
    if (n == 0) break;
    content.append(buffer, static_cast<size_t>(n));
  }
  return {std::move(content), {}};
}

Result<std::unique_ptr<AppendFile>> HeldFolder::createAppendFile(const std::string& name) const {
  const std::string path = impl_->pathOf(name);
  if (!isElement(name)) return {nullptr, systemError(EINVAL, "open", path)};
  // O_EXCL: nothing that is there already is opened, a link included.
  ScopedFd fd(
      ::openat(impl_->fd.get(), name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) return {nullptr, systemError(errno, "open", path)};
  // release() gives the descriptor up without closing it; from here on the AppendFile has it.
  return {AppendFile::adopt(static_cast<uintptr_t>(fd.release())), {}};
}

Error HeldFolder::flushVolume() const {
  // syncfs takes any descriptor on the file system, so no file has to be made for the flush.
  if (::syncfs(impl_->fd.get()) != 0) return systemError(errno, "flush", impl_->path);
  return {};
}

Error HeldFolder::removeWhole() {
  // EBADF for a folder that came from open, and for a second call, since the first one closes both
  // descriptors.
  if (!impl_->fd || !impl_->parent) return systemError(EBADF, "rmdir", impl_->path);
  Error first;
  auto entries = list();
  if (!entries.ok()) first = entries.err;
  for (const StampedEntry& e : entries.value) {
    // Depth 1, because the held folder itself counts as level 0, as in removeTree.
    Error err = impl_->removeTreeAt(e.name, 1);
    if (err && !first) first = err;
  }
  // Only while the name still is this folder: one put in its place is not ours.
  struct stat held, named;
  // Device and inode together identify a folder. If the descriptor shows inode 12 and the name now
  // leads to 15, the entry is left alone and ENOENT is reported, though the held folder's content
  // has been removed by then.
  if (::fstat(impl_->fd.get(), &held) != 0 ||
      ::fstatat(impl_->parent.get(), impl_->name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      held.st_dev != named.st_dev || held.st_ino != named.st_ino) {
    if (!first) first = systemError(ENOENT, "rmdir", impl_->path);
  } else if (::unlinkat(impl_->parent.get(), impl_->name.c_str(), AT_REMOVEDIR) != 0 && !first) {
    first = systemError(errno, "rmdir", impl_->path);
  }
  // Closed whether or not the removal succeeded, so a failed call cannot be repeated on this
  // object.
  impl_->fd.close();
  impl_->parent.close();
  return first;
}

}  // namespace base
