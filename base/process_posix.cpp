// Child processes on POSIX: the native test build's stand-in for the Windows
// side. Window and creation flags have no meaning here and are ignored.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "base/folder_lock.h"
#include "base/format.h"
#include "base/handle_traits_posix.h"
#include "base/process.h"
#include "base/system_info.h"

extern char** environ;

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

bool isExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// The argv array exec wants, pointing into `args`.
std::vector<char*> argvOf(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> out;
  out.push_back(const_cast<char*>(program.c_str()));
  for (size_t i = 1; i < args.size(); ++i) out.push_back(const_cast<char*>(args[i].c_str()));
  out.push_back(nullptr);
  return out;
}

int exitCodeOf(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Reads what the pipe holds right now; false once the pipe has reached its
// end or failed.
bool readAvailable(int fd, std::string& out) {
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) {
      out.append(buf, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
  }
}

void sleepFor(std::chrono::milliseconds d) {
  struct timespec ts {};
  ts.tv_sec = static_cast<time_t>(d.count() / 1000);
  ts.tv_nsec = static_cast<long>((d.count() % 1000) * 1000000);
  while (::nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The child starts with the default disposition for the signals a parent
// commonly ignores or catches, and nothing blocked.
void resetSignalsForChild() {
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaction(sig, &dfl, nullptr);
}

// The children runProcess waits for, so that endChildProcesses can end
// them. A child leaves the list before it is reaped, so that its id, which
// may then go to another process, is never signalled.
struct RunningChildren {
  std::mutex mu;
  bool ending = false;
  std::vector<pid_t> pids;
};

RunningChildren& runningChildren() {
  // Never destroyed: threads may still run tools while the process ends.
  static RunningChildren* children = new RunningChildren;
  return *children;
}

void forget(pid_t pid) {
  RunningChildren& children = runningChildren();
  std::lock_guard<std::mutex> lock(children.mu);
  std::erase(children.pids, pid);
}

// Kills the child, out of the running ones, and reaps it.
int killAndReap(pid_t pid) {
  forget(pid);
  ::kill(pid, SIGKILL);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace

Result<std::string> findProgram(const std::string& name) {
  return findProgramOnPath(name, getEnv("PATH"), "");
}

Result<std::string> findProgramOnPath(const std::string& name, const std::string& path,
                                      const std::string& /*pathExt*/) {
  if (name.empty()) return {"", Error::New("no program name given")};
  if (name.find('/') != std::string::npos) {
    if (::access(name.c_str(), F_OK) == 0) return {name, Error()};
    return {"", Error::FromSystem(lastSystemError(), name + ": ")};
  }
  size_t start = 0;
  while (start <= path.size()) {
    size_t end = path.find(':', start);
    if (end == std::string::npos) end = path.size();
    std::string dir = path.substr(start, end - start);
    start = end + 1;
    // An empty or relative entry would resolve against the current
    // directory, which is never searched.
    if (dir.empty() || dir[0] != '/') continue;
    std::string candidate = dir + "/" + name;
    if (isExecutableFile(candidate)) return {candidate, Error()};
  }
  return {"", Error::New(format("program \"%s\" not found on PATH", name))};
}

Result<ProcessResult> runProcess(const ProcessOptions& options) {
  if (options.argv.empty()) return {{}, Error::New("no program given")};
  if (options.cancel && options.cancel->load()) return {{}, processCancelled()};
  auto program = findProgram(options.argv[0]);
  if (!program.ok()) return {{}, program.err};
  std::vector<char*> argv = argvOf(program.value, options.argv);

  int fds[2] = {-1, -1};
  bool capture = options.output != OutputMode::Null;
  if (capture && ::pipe2(fds, O_CLOEXEC) != 0) {
    return {{}, Error::FromSystem(lastSystemError(), "pipe: ")};
  }
  ScopedFd readEnd(fds[0]), writeEnd(fds[1]);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (capture) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 1);
  } else {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  }
  if (options.output == OutputMode::CaptureMerged) {
    posix_spawn_file_actions_adddup2(&actions, writeEnd.get(), 2);
  } else {
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  if (!options.workingDirectory.empty()) {
    posix_spawn_file_actions_addchdir_np(&actions, options.workingDirectory.c_str());
  }
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGPIPE, SIGINT, SIGTERM, SIGHUP, SIGCHLD}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  const auto started = Clock::now();
  pid_t pid = -1;
  int rc = 0;
  bool ending = false;
  {
    // Started and recorded in one step, so that endChildProcesses finds
    // every child that may run.
    RunningChildren& children = runningChildren();
    std::lock_guard<std::mutex> lock(children.mu);
    ending = children.ending;
    if (!ending) rc = posix_spawn(&pid, program.value.c_str(), &actions, &attr, argv.data(), environ);
    if (!ending && rc == 0) children.pids.push_back(pid);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (ending) return {{}, processCancelled()};
  if (rc != 0) {
    return {{}, Error::FromSystem(static_cast<uint32_t>(rc), "start " + options.argv[0] + ": ")};
  }
  writeEnd.close();
  if (capture) ::fcntl(readEnd.get(), F_SETFL, O_NONBLOCK);

  ProcessResult result;
  const bool limited = options.timeLimit.count() > 0;
  const auto deadline = started + options.timeLimit;
  int status = 0;
  std::chrono::milliseconds slice(1);
  for (;;) {
    // Looked at without reaping it: it is taken out of the running
    // children first.
    siginfo_t info{};
    int looked = ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT);
    if (looked == 0 && info.si_pid == pid) {
      forget(pid);
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
      // What the child wrote before it ended is in the pipe now. A
      // grandchild that still holds the pipe open must not keep us here.
      if (readEnd) readAvailable(readEnd.get(), result.output);
      break;
    }
    if (looked < 0 && errno != EINTR) {
      // Reaped elsewhere (SIGCHLD ignored): its id is no longer ours.
      Error err = Error::FromSystem(lastSystemError(), "wait: ");
      forget(pid);
      return {result, err};
    }
    if (options.cancel && options.cancel->load()) {
      (void)killAndReap(pid);
      return {result, processCancelled()};
    }
    auto now = Clock::now();
    if (limited && now >= deadline) {
      status = killAndReap(pid);
      if (readEnd) readAvailable(readEnd.get(), result.output);
      result.exitCode = exitCodeOf(status);
      result.timedOut = true;
      return {result, timeLimitExceeded()};
    }
    auto wait = slice;
    if (limited) {
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }
    if (readEnd) {
      struct pollfd p {readEnd.get(), POLLIN, 0};
      int n = ::poll(&p, 1, static_cast<int>(wait.count()));
      if (n > 0 && !readAvailable(readEnd.get(), result.output)) readEnd.close();
    } else {
      sleepFor(wait);
    }
    // Short waits for quick children, longer ones for slow children.
    slice = std::min(slice * 2, std::chrono::milliseconds(20));
  }

  result.exitCode = exitCodeOf(status);
  if (WIFSIGNALED(status)) {
    return {result, Error::New(format("terminated by signal %d", WTERMSIG(status)))};
  }
  if (result.exitCode != 0) return {result, Error::New(format("exit status %d", result.exitCode))};
  return {result, Error()};
}

Result<int> startDetached(const ProcessOptions& options) {
  if (options.argv.empty()) return {0, Error::New("no program given")};
  auto program = findProgram(options.argv[0]);
  if (!program.ok()) return {0, program.err};
  std::vector<char*> argv = argvOf(program.value, options.argv);
  const char* dir = options.workingDirectory.empty() ? nullptr : options.workingDirectory.c_str();
  const int lock = options.passLock ? static_cast<int>(options.passLock->systemHandle()) : -1;

  ScopedFd devNull(::open("/dev/null", O_RDWR | O_CLOEXEC));
  if (devNull.get() < 0) return {0, Error::FromSystem(lastSystemError(), "open /dev/null: ")};
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {0, Error::FromSystem(lastSystemError(), "pipe: ")};
  ScopedFd reportRead(fds[0]), reportWrite(fds[1]);

  // Two messages may come back on the pipe: the grandchild's pid from the
  // middle process, and errno from the grandchild when exec fails. The pipe
  // closes by itself when exec succeeds.
  struct Report {
    char kind;  // 'p' pid, 'e' errno
    int value;
  };

  // Double fork: the middle process starts a new session and exits at once,
  // so the program is adopted by init and never becomes our zombie. Only
  // async-signal-safe calls happen between fork and exec.
  pid_t middle = ::fork();
  if (middle < 0) return {0, Error::FromSystem(lastSystemError(), "fork: ")};
  if (middle == 0) {
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) {
      Report r{'p', static_cast<int>(child)};
      if (child < 0) r = Report{'e', errno};
      (void)!::write(reportWrite.get(), &r, sizeof r);
      ::_exit(0);
    }
    ::dup2(devNull.get(), 0);
    ::dup2(devNull.get(), 1);
    ::dup2(devNull.get(), 2);
    // The lock's descriptor survives the exec: the program holds the lock.
    if (lock >= 0) ::fcntl(lock, F_SETFD, 0);
    resetSignalsForChild();
    if (dir == nullptr || ::chdir(dir) == 0) ::execve(argv[0], argv.data(), environ);
    Report r{'e', errno};
    (void)!::write(reportWrite.get(), &r, sizeof r);
    ::_exit(127);
  }
  reportWrite.close();
  int status = 0;
  while (::waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  int pid = 0;
  int failure = 0;
  Report r{};
  for (;;) {
    ssize_t n = ::read(reportRead.get(), &r, sizeof r);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof r)) break;
    if (r.kind == 'p') pid = r.value;
    if (r.kind == 'e') failure = r.value;
  }
  if (failure != 0) {
    return {0, Error::FromSystem(static_cast<uint32_t>(failure), "start " + options.argv[0] + ": ")};
  }
  if (pid <= 0) return {0, Error::New("start " + options.argv[0] + ": no process id")};
  return {pid, Error()};
}

void endChildProcesses() {
  RunningChildren& children = runningChildren();
  std::lock_guard<std::mutex> lock(children.mu);
  children.ending = true;
  // Each is reaped by the call that waits for it, or with this process.
  for (pid_t pid : children.pids) ::kill(pid, SIGKILL);
}

int currentProcessId() { return static_cast<int>(::getpid()); }

bool processRunning(int pid) {
  if (pid <= 0) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

}  // namespace base
