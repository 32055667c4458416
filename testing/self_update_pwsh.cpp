/*
 * Runs the updater's self-replacement helper under a real PowerShell 7 and watches its process and
 * its log. SetUp puts pwsh on PATH as powershell.exe and opens a log in an application folder;
 * schedule then starts a helper and learns its ID from that log. waitForHelper collects the exit
 * code, after which the log text behind the scheduling line can be checked. ParentStandIn supplies
 * a process for the helper to wait for, with a thread that observes its end.
 */
#include "testing/self_update_pwsh.h"

#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <regex>

#include "base/system_info.h"
#include "updater/log.h"
#include "updater/self_update.h"

extern char** environ;

namespace fs = std::filesystem;

namespace testsupport {

void PwshHelperTest::SetUp() {
  const std::string pwsh = pwshPath();
  ASSERT_EQ(::access(pwsh.c_str(), X_OK), 0)
      << "PowerShell 7 is needed at " << pwsh << " (" << std::strerror(errno)
      << "): scripts/deps.sh installs it there; PM_PWSH may name another pwsh";
  // As a subreaper this process adopts a helper whose own parent has exited, so waitpid can
  // collect it.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << std::strerror(errno);

  const std::string bin = dir / "bin";
  fs::create_directories(bin);
  fs::create_symlink(pwsh, bin + "/powershell.exe");
  const char* path = std::getenv("PATH");
  path_.emplace("PATH", bin + ":" + (path != nullptr ? path : ""));
  // The helper inherits this environment; nothing of pwsh's start-up should
  // reach for the network.
  ::setenv("POWERSHELL_TELEMETRY_OPTOUT", "1", 1);
  ::setenv("POWERSHELL_UPDATECHECK", "Off", 1);
  useAppFolder("app");
}

// helpers_ holds the IDs that waitForHelper has not reaped, so the signal goes to this test's own
// children.
void PwshHelperTest::TearDown() {
  // A helper left behind by a failed test ends with it.
  for (int pid : helpers_) {
    ::kill(pid, SIGKILL);
    int status;
    ::waitpid(pid, &status, 0);
  }
  updater::closeLog();
  path_.reset();
}

void PwshHelperTest::useAppFolder(const std::string& name) {
  // The old log is closed first; from here on schedule and helperOutput read the new folder's log.
  updater::closeLog();
  app = dir / name;
  fs::create_directories(app);
  updater::initLog(app);
  ASSERT_TRUE(updater::logIsOpen()) << app;
}

int PwshHelperTest::schedule(const std::string& stagedPath, const std::string& targetPath, int parentPID) {
  base::Error err = updater::scheduleUpdaterReplacement(stagedPath, targetPath, parentPID);
  if (!err.ok()) {
    ADD_FAILURE() << "scheduling failed: " << err.message();
    return -1;
  }
  // The scheduling call returns only an error, so the helper's ID is taken from the line it
  // logged.
  const std::string log = readFile(app + "/updater.log");
  const std::regex scheduled(R"(\] \[UpdateDiag\] updater_self_update_scheduled target=".*" helperPID=(\d+)\n)");
  std::smatch m;
  if (!std::regex_search(log, m, scheduled)) {
    ADD_FAILURE() << "no scheduled line in the log:\n" << log;
    return -1;
  }
  helpers_.push_back(std::stoi(m[1].str()));
  return helpers_.back();
}

int PwshHelperTest::waitForHelper(int pid, std::chrono::seconds limit) {
  // Lets the -1 of a failed schedule pass through; waitpid would take -1 to mean any child.
  if (pid <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) {
      // Once reaped, the ID may go to another process, so TearDown must no longer signal it. After
      // a timeout it stays listed and is killed there.
      std::erase(helpers_, pid);
      // An exit code is returned as it is, and death by a signal as 128 plus its number: SIGKILL
      // (9) gives 137.
      return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    }
    if (r < 0) {
      ADD_FAILURE() << "cannot wait for the helper " << pid << ": " << std::strerror(errno);
      return -1;
    }
    if (std::chrono::steady_clock::now() > deadline) {
      ADD_FAILURE() << "the helper did not end within " << limit.count() << " s";
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// Returns what follows the first scheduling line, the whole log when there is no such line, or ""
// when that line has no line break yet.
std::string PwshHelperTest::helperOutput() const {
  const std::string log = readFile(app + "/updater.log");
  size_t at = log.find("] [UpdateDiag] updater_self_update_scheduled ");
  if (at == std::string::npos) return log;
  at = log.find('\n', at);
  return at == std::string::npos ? "" : log.substr(at + 1);
}

void PwshHelperTest::expectHelperLine(const std::string& message, const std::string& notBefore) const {
  const std::string out = helperOutput();
  std::smatch m;
  // regex_match must cover the whole text, so a second line or a bare LF fails. The message is
  // compared separately and needs no escaping.
  ASSERT_TRUE(std::regex_match(out, m, std::regex("\\[(\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d)\\] \\[UpdateDiag\\] "
                                                  "([^\r\n]*)\r\n")))
      << "not one CR LF line of the log's shape: \"" << out << "\"";
  EXPECT_EQ(m[2].str(), message);
  // The time runs from year to second in fixed width, so comparing text compares times; notBefore
  // must have the same form.
  EXPECT_GE(m[1].str(), notBefore) << "the helper's time";
  EXPECT_LE(m[1].str(), base::localTimeText()) << "the helper's time";
}

// Forks a child that ends at once and reaps it, which frees its ID. _exit skips the exit handlers
// and buffered output inherited from the test.
int idWithoutProcess() {
  pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status;
  ::waitpid(pid, &status, 0);
  return pid;
}

ParentStandIn::ParentStandIn(std::chrono::seconds lifetime, std::function<void()> onExit)
    : onExit_(std::move(onExit)) {
  const std::string seconds = std::to_string(lifetime.count());
  char* argv[] = {const_cast<char*>("sleep"), const_cast<char*>(seconds.c_str()), nullptr};
  pid_t pid;
  // posix_spawnp returns the error number itself, so rc is reported rather than errno.
  int rc = ::posix_spawnp(&pid, "sleep", nullptr, nullptr, argv, environ);
  if (rc != 0) {
    ADD_FAILURE() << "cannot start sleep: " << std::strerror(rc);
    return;
  }
  // Set before the watcher starts, so the thread can read it without the lock.
  pid_ = pid;
  watcher_ = std::thread([this] {
    // Wait without reaping first: while the ended process is not reaped its
    // id stays taken, so `onExit` sees the moment of its end with the
    // helper still waiting for it.
    siginfo_t info;
    while (::waitid(P_PID, pid_, &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
    if (onExit_) onExit_();
    std::lock_guard<std::mutex> lock(mutex_);
    int status;
    ::waitpid(pid_, &status, 0);
    // Reaping and setting the flag happen under one lock, so end() cannot run between them and
    // signal a freed ID.
    reaped_ = true;
  });
}

ParentStandIn::~ParentStandIn() {
  // Ending the process first keeps the join from lasting the rest of its lifetime. When the start
  // failed there is no thread to join.
  end();
  if (watcher_.joinable()) watcher_.join();
}

void ParentStandIn::end() {
  // Until it is reaped the id is still the stand-in's (perhaps a zombie's),
  // so the signal cannot reach a process that took the id over.
  std::lock_guard<std::mutex> lock(mutex_);
  if (pid_ > 0 && !reaped_) ::kill(pid_, SIGTERM);
}

}  // namespace testsupport
