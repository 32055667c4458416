// A child process of the test itself (natively), started, ended and waited
// for by the test: unlike base::startDetached, which lets init adopt the
// program, it stays the test's child, so the test can end it at a moment of
// its choosing and learn how it ended.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace testsupport {

class SpawnedChild {
 public:
  // Starts argv (argv[0] a path) with the test's environment; pid() is 0
  // when that failed.
  explicit SpawnedChild(const std::vector<std::string>& argv);
  ~SpawnedChild();  // kills it if it still runs, and waits for it
  SpawnedChild(const SpawnedChild&) = delete;
  SpawnedChild& operator=(const SpawnedChild&) = delete;

  pid_t pid() const { return pid_; }
  // Ends it at once (SIGKILL) and waits for it.
  void kill();
  // Waits for it to end; its exit code, or -1 when a signal ended it.
  int wait();
  // Whether it has ended (and is waited for).
  bool ended();

 private:
  pid_t pid_ = 0;
  int exitCode_ = -1;
  bool waited_ = false;
};

}  // namespace testsupport
