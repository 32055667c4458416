// What tells one version of a file from another without reading it: which
// file it is, its size and its last write time, as an open file and a
// listing of its folder both give them. Files that wait somewhere to be
// moved are stamped when written and looked at again before the move: a
// file removed, replaced or written to meanwhile shows in its stamp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

struct FileStamp {
  // The file system's number of the file (NTFS file id, inode): a file put
  // in another's place under its name has another. 0 when not known.
  uint64_t id = 0;
  uint64_t size = 0;
  int64_t writeTime = 0;  // the system's own units (FILETIME; ns on POSIX)

  // The same version of the same file; an unknown id on either side is
  // passed over.
  bool sameVersion(const FileStamp& other) const {
    return (id == 0 || other.id == 0 || id == other.id) && size == other.size && writeTime == other.writeTime;
  }
};

struct StampedEntry {
  std::string name;
  bool isDirectory = false;
  bool isLink = false;  // a symbolic link or junction, itself listed, not what it leads to
  FileStamp stamp;
};

// Every entry of `folder` ("." and ".." left out) with its stamp, from one
// listing of the folder (no file is opened).
Result<std::vector<StampedEntry>> listStamped(const std::string& folder);

// A number that two paths share exactly when they lie on one volume, so
// that a file moves from one to the other by a rename (Windows: the
// volume's serial number; POSIX: the device). The path must exist.
Result<uint64_t> volumeOf(const std::string& path);

}  // namespace base
