#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "base/handle_traits_posix.h"
#include "base/process_command_line.h"
#include "base/proc_stat_posix.h"

namespace base {

namespace {

// The whole of a small file under /proc/<pid>, opened through the
// process's own folder.
std::optional<std::string> readAt(int folder, const char* name) {
  ScopedFd fd(::openat(folder, name, O_RDONLY | O_CLOEXEC));
  if (fd.get() < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::nullopt;
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

}  // namespace

ProcessCommandLine processCommandLine(int pid) {
  ProcessCommandLine result;
  if (pid <= 0) return result;
  // The folder stands for the process it was opened for: once that process
  // has gone, reads through it fail, even when its id is given again.
  ScopedFd folder(::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return result;
  std::optional<std::string> stat = readAt(folder.get(), "stat");
  std::optional<std::string> cmdline = readAt(folder.get(), "cmdline");
  if (stat) result.started = startTimeFromProcStat(*stat);
  // The arguments, each ended by a NUL.
  if (cmdline) {
    std::vector<std::string> args;
    size_t at = 0;
    while (at < cmdline->size()) {
      size_t end = cmdline->find('\0', at);
      if (end == std::string::npos) end = cmdline->size();
      args.push_back(cmdline->substr(at, end - at));
      at = end + 1;
    }
    result.arguments = std::move(args);
  }
  return result;
}

}  // namespace base
