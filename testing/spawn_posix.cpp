/*
 * Starts a child with posix_spawn and collects its exit status once: waited_ marks the pid as
 * reaped, after which kill(), wait() and ended() no longer touch it, since the system may reuse
 * the number.
 */
#include <errno.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include "testing/spawn.h"

extern char** environ;

namespace testsupport {

namespace {

int exitCodeOf(int status) { return WIFEXITED(status) ? WEXITSTATUS(status) : -1; }

}  // namespace

SpawnedChild::SpawnedChild(const std::vector<std::string>& argv) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // After a failed spawn the pid's value is unspecified, so it is reset to the 0 that the other
  // methods test for.
  if (::posix_spawn(&pid_, args[0], nullptr, nullptr, args.data(), environ) != 0) pid_ = 0;
}

SpawnedChild::~SpawnedChild() { kill(); }

void SpawnedChild::kill() {
  if (pid_ > 0 && !waited_) ::kill(pid_, SIGKILL);
  (void)wait();
}

int SpawnedChild::wait() {
  if (pid_ <= 0 || waited_) return exitCode_;
  int status = 0;
  int got;
  while ((got = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  waited_ = true;
  exitCode_ = got == pid_ ? exitCodeOf(status) : -1;
  return exitCode_;
}

bool SpawnedChild::ended() {
  if (pid_ <= 0 || waited_) return true;
  int status = 0;
  // With WNOHANG a child still running gives 0, not its pid.
  if (::waitpid(pid_, &status, WNOHANG) != pid_) return false;
  waited_ = true;
  exitCode_ = exitCodeOf(status);
  return true;
}

}  // namespace testsupport
