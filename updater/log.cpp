#include "updater/log.h"

#include <memory>
#include <mutex>

#include "base/append_file.h"
#include "base/system_info.h"
#include "updater/paths.h"

namespace updater {

namespace {

// The handle is guarded so that a close on the main thread never races a
// write from the update task; the lock is held only for one write.
std::mutex logMutex;
std::unique_ptr<base::AppendFile> logFile;

}  // namespace

void initLog(const std::string& workDir) {
  auto opened = base::AppendFile::open(joinPath(workDir, "updater.log"));
  if (!opened.ok()) return;
  {
    std::lock_guard<std::mutex> lock(logMutex);
    logFile = std::move(opened.value);
  }
  logMsg("=== updater 启动 ===");
  logMsg("工作目录: %s", workDir);
}

void closeLog() {
  std::lock_guard<std::mutex> lock(logMutex);
  logFile.reset();
}

bool logIsOpen() {
  std::lock_guard<std::mutex> lock(logMutex);
  return logFile != nullptr;
}

void writeLogLine(std::string_view message) {
  const std::string line = base::format("[%s] %s\n", base::localTimeText('-'), message);
  std::lock_guard<std::mutex> lock(logMutex);
  if (!logFile) return;
  // Failures are ignored: the log never stops the update.
  (void)logFile->write(line);
  (void)logFile->flush();
}

}  // namespace updater
