/*
 * Lists a folder with a stamp for each entry, and gives the device number a path lies on. Both
 * report a failed system call as an error naming the folder or path.
 */
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include "base/file_stamp.h"
#include "base/files.h"
#include "base/stat_stamp_posix.h"

namespace base {

Result<std::vector<StampedEntry>> listStamped(const std::string& folder) {
  DIR* dir = ::opendir(systemPathForm(folder).c_str());
  if (!dir) return {{}, Error::FromSystem(errno, "list " + folder + ": ")};
  std::vector<StampedEntry> entries;
  // Holds the failure until after closedir, which may itself change errno.
  int code = 0;
  for (;;) {
    // readdir returns null both at the end and on failure, and sets errno only on failure; a
    // leftover value would make a complete listing look failed.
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
    // As a listing on Windows: the entry itself, a link not followed.
    if (::fstatat(::dirfd(dir), d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      code = errno;
      break;
    }
    e.isDirectory = S_ISDIR(st.st_mode);
    e.isLink = S_ISLNK(st.st_mode);
    e.stamp = stampOf(st);
    entries.push_back(std::move(e));
  }
  ::closedir(dir);
  // A failure partway drops the entries gathered so far.
  if (code != 0) return {{}, Error::FromSystem(code, "list " + folder + ": ")};
  return {std::move(entries), {}};
}

Result<uint64_t> volumeOf(const std::string& path) {
  struct stat st;
  // stat follows links, so a link gives its target's device.
  if (::stat(systemPathForm(path).c_str(), &st) != 0) return {0, Error::FromSystem(errno, "volume of " + path + ": ")};
  return {static_cast<uint64_t>(st.st_dev), {}};
}

}  // namespace base
