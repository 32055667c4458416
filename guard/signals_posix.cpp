/*
 * Carries a signal out of its handler through a pipe to a detached thread, which calls `deliver`
 * outside signal context. install() creates the pipe and starts the reader before it sets the
 * handlers, so both exist when the first signal is written.
 */
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "guard/signals.h"

namespace guard::signals {

namespace {

int wakePipe[2] = {-1, -1};

// Only async-signal-safe work here: the signal number goes down a pipe and
// an ordinary thread hands it on.
void onSignal(int signal) {
  // The write may change errno under the interrupted code.
  int saved = errno;
  unsigned char byte = static_cast<unsigned char>(signal);
  (void)!::write(wakePipe[1], &byte, 1);
  errno = saved;
}

}  // namespace

void install(void (*deliver)(int signal)) {
  // Without a pipe, signal handling stays as it was.
  if (::pipe(wakePipe) != 0) return;
  ::fcntl(wakePipe[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(wakePipe[1], F_SETFD, FD_CLOEXEC);
  ::fcntl(wakePipe[1], F_SETFL, O_NONBLOCK);
  std::thread([deliver] {
    for (;;) {
      unsigned char byte = 0;
      ssize_t n = ::read(wakePipe[0], &byte, 1);
      if (n == 1) deliver(byte);
      else if (n < 0 && errno == EINTR) continue;
      else return;
    }
  }).detach();
  struct sigaction action = {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  for (int signal : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(signal, &action, nullptr);
}

void ignoreHangup() { ::signal(SIGHUP, SIG_IGN); }

}  // namespace guard::signals
