#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "guard/console.h"

namespace guard::console {

namespace {

// One lock for both streams: they often share one terminal, where the lines
// of different threads must not mix.
std::mutex& writeLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void writeTo(int fd, std::string_view utf8) {
  std::lock_guard<std::mutex> lock(writeLock());
  const char* p = utf8.data();
  size_t left = utf8.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

}  // namespace

void writeStdout(std::string_view utf8) { writeTo(STDOUT_FILENO, utf8); }

void writeStderr(std::string_view utf8) { writeTo(STDERR_FILENO, utf8); }

// A POSIX process has no console window of its own to hide.
void hideWindow() {}

}  // namespace guard::console
