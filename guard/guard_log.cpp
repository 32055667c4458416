#include "guard/guard_log.h"

#include "base/format.h"
#include "base/system_info.h"
#include "base/text.h"
#include "guard/console.h"
#include "guard/log_stream.h"
#include "guard/options.h"

std::unique_ptr<base::AppendFile> logFile;

namespace guard {

namespace {

// The line below that hands file-mode messages to the log stream; the tag
// of every file line names it. A static_assert keeps the two in step.
constexpr int kStreamCallLine = 72;

}  // namespace

std::string consoleLine(std::string_view localTime, std::string_view message) {
  return base::format("[%s] %s", localTime, message);
}

std::string logSourceTag() { return base::format("%s:%d", base::lastPathElement(__FILE__), kStreamCallLine); }

base::Result<std::unique_ptr<base::AppendFile>> openLogFile(const std::string& path) {
  auto opened = base::AppendFile::open(path);
  if (!opened.ok()) return {nullptr, opened.err};
  auto size = opened.value->size();
  // A file that already holds text keeps it as it is; only a new (empty)
  // file starts with the UTF-8 mark. A failed size or mark write is ignored.
  if (size.ok() && size.value == 0) (void)opened.value->write("\xEF\xBB\xBF");
  return {std::move(opened.value), {}};
}

}  // namespace guard

base::Error initLogging() {
  if (isConsoleMode) {
    logstream::setWriter([](const std::string& line) { guard::console::writeStdout(line); });
    return {};
  }
  if (!isLogEnabled) {
    logstream::setWriter(nullptr);
    return {};
  }
  auto exe = base::executablePath();
  if (!exe.ok()) return base::Error::Wrap("获取程序路径失败: ", exe.err);
  // Joined with the separator the system used in the executable's path.
  char sep = exe.value.find('\\') != std::string::npos ? '\\' : '/';
  std::string path = base::directoryOf(exe.value) + sep + guard::kLogFileName;
  auto file = guard::openLogFile(path);
  if (!file.ok()) return base::Error::Wrap("创建日志文件失败: ", file.err);
  logFile = std::move(file.value);
  base::AppendFile* f = logFile.get();
  logstream::setWriter([f](const std::string& line) { (void)f->write(line); });
  logstream::setPrefix(true, guard::logSourceTag());
  return {};
}

// File lines carry the tag "guard_log.cpp:72" (logSourceTag), and readers
// of cloud_phone_monitor.log may match it: the call below stays on line 72
// of this file whatever changes above it (the static_assert fails the
// build otherwise).
void logPrint(std::string_view message) {
  std::string line = guard::consoleLine(base::localTimeText('-'), message);
  if (isConsoleMode) {
    guard::console::writeStdout(line + "\n");
  } else if (isLogEnabled) {
    logstream::output(message); static_assert(guard::kStreamCallLine == __LINE__);
  }
}

void closeLogging() {
  if (!logFile) return;
  // Detach the stream first: once setWriter returns no line is being
  // written to the file, so the close cannot cut into a write.
  logstream::setWriter(nullptr);
  logFile->close();
}
