#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "guard/console.h"

namespace guard::console {

void writeStdout(std::string_view utf8) {
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  const char* p = utf8.data();
  size_t left = utf8.size();
  while (left > 0) {
    ssize_t n = ::write(STDOUT_FILENO, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<size_t>(n);
  }
}

// A POSIX process has no console window of its own to hide.
void hideWindow() {}

}  // namespace guard::console
