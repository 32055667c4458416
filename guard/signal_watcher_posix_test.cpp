// The signal watcher with real signals: the test re-runs its own program as
// a child (testing/child.h) that sets up the watcher and waits; the parent
// signals it.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/handle_traits_posix.h"
#include "guard/daemon.h"
#include "guard/options.h"
#include "testing/child.h"

namespace guard {
namespace {

// The child: a console-mode guard with only the watcher running.
[[maybe_unused]] const bool watcherChild = testsupport::childMode("signal-watcher", [](const auto&) -> int {
  isConsoleMode = true;
  setupSignalHandling();
  (void)!::write(STDOUT_FILENO, "ready\n", 6);
  // sigsuspend, not pause: ThreadSanitizer holds back a signal that meets
  // a thread outside a call it watches, and it does not watch pause, so a
  // signal taken by this thread would never be handed on.
  sigset_t none;
  sigemptyset(&none);
  for (;;) ::sigsuspend(&none);
});

struct ChildRun {
  std::string output;
  int status = 0;
};

ChildRun signalChild(int signal) {
  std::vector<std::string> command = testsupport::childCommand("signal-watcher");
  std::vector<char*> argv;
  for (std::string& arg : command) argv.push_back(arg.data());
  argv.push_back(nullptr);
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  base::ScopedFd readEnd(fds[0]), writeEnd(fds[1]);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(writeEnd.get(), STDOUT_FILENO);
    (void)readEnd.close();
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  (void)writeEnd.close();
  ChildRun run;
  char buf[512];
  bool signalled = false;
  // A child that does not end within the bound fails the test, killed.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    struct pollfd ready {readEnd.get(), POLLIN, 0};
    if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
      ADD_FAILURE() << "the child did not end within 30 s: " << run.output;
      ::kill(pid, SIGKILL);
      break;
    }
    ssize_t n = ::read(readEnd.get(), buf, sizeof buf);
    if (n <= 0) break;
    run.output.append(buf, static_cast<size_t>(n));
    if (!signalled && run.output.find("ready\n") != std::string::npos) {
      ::kill(pid, signal);
      signalled = true;
    }
  }
  (void)readEnd.close();
  ::waitpid(pid, &run.status, 0);
  return run;
}

TEST(SignalWatcher, InterruptAndTerminationEndTheProcessGracefully) {
  struct Case {
    int signal;
    const char* name;
  } cases[] = {{SIGINT, "interrupt"}, {SIGTERM, "terminated"}, {SIGHUP, "hangup"}};
  for (const Case& c : cases) {
    ChildRun run = signalChild(c.signal);
    ASSERT_TRUE(WIFEXITED(run.status)) << c.name << ": " << run.output;
    EXPECT_EQ(WEXITSTATUS(run.status), 0) << c.name;
    std::string first = std::string("收到信号: ") + c.name + "，准备优雅退出...";
    size_t at = run.output.find(first);
    ASSERT_NE(at, std::string::npos) << run.output;
    EXPECT_NE(run.output.find("] 程序已优雅退出\n", at), std::string::npos) << run.output;
  }
}

TEST(SignalSlot, HoldsOneSignalAndDropsTheRest) {
  SignalSlot slot;
  EXPECT_TRUE(slot.offer(2));
  EXPECT_FALSE(slot.offer(15));
  EXPECT_EQ(slot.take(), 2);
  EXPECT_TRUE(slot.offer(15));
  EXPECT_EQ(slot.take(), 15);
}

TEST(RestartArguments, SameArgumentsPlusTheMarker) {
  EXPECT_EQ(restartArguments("C:\\a b\\pmguard.exe", {"-log", "with space", "-x"}),
            (std::vector<std::string>{"C:\\a b\\pmguard.exe", "-log", "with space", "-x", "-restarted"}));
}

}  // namespace
}  // namespace guard
