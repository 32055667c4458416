// The stamp of a file from its stat, for the POSIX side of the seams that
// give stamps (file_stamp_posix.cpp, files_posix.cpp).
#pragma once

#include <sys/stat.h>

#include "base/file_stamp.h"

namespace base {

inline FileStamp stampOf(const struct stat& st) {
  FileStamp s;
  s.id = static_cast<uint64_t>(st.st_ino);
  s.size = static_cast<uint64_t>(st.st_size);
  s.writeTime = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return s;
}

}  // namespace base
