// The POSIX handle for ScopedHandle: a file descriptor (files, sockets,
// pipes). errno tells why a close failed.
#pragma once

#include <unistd.h>

#include "base/scoped_handle.h"

namespace base {

struct FdTraits {
  using Handle = int;
  static int invalid() { return -1; }
  static bool isValid(int fd) { return fd >= 0; }
  static bool close(int fd) { return ::close(fd) == 0; }
};

using ScopedFd = ScopedHandle<FdTraits>;

}  // namespace base
