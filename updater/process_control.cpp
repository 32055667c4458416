#include "updater/process_control.h"

#include "base/files.h"
#include "base/process.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/timing.h"

namespace updater {

namespace {

// `program` is what gets started, `name` what the log calls it.
void runHiddenAs(const std::string& name, const std::string& program, const std::vector<std::string>& args) {
  base::ProcessOptions options;
  options.argv.push_back(base::systemPathForm(program));
  options.argv.insert(options.argv.end(), args.begin(), args.end());
  // CREATE_NO_WINDOW alone: the updater has no console, and without the flag
  // every console tool would flash a window of its own.
  options.creationFlags = base::kCreateNoWindow;
  options.output = base::OutputMode::Null;
  options.timeLimit = procedureTiming().childTimeLimit;

  auto result = base::runProcess(options);
  if (!result.ok() && result.value.timedOut) {
    static const base::Error deadlineExceeded = base::Error::New("context deadline exceeded");
    logMsg("执行 %s 超时: %v", name, deadlineExceeded);
  }
}

}  // namespace

void runHidden(const std::string& name, const std::vector<std::string>& args) { runHiddenAs(name, name, args); }

void killProcessByName(const std::string& processName) {
  runHidden("taskkill", {"/IM", processName, "/F"});
  pauseFor(procedureTiming().afterKillByName);
}

void killAdbProcesses(const std::string& workDir) {
  runHidden("taskkill", {"/IM", "adb.exe", "/F"});
  std::string folderAdb = joinPath(workDir, "adb.exe");
  if (base::pathExists(folderAdb)) {
    // A folder given as "." joins to the bare "adb.exe", which a program
    // search would look up on PATH and so reach some other adb; the folder's
    // own program is meant.
    bool bare = folderAdb.find_first_of("\\/:") == std::string::npos;
    runHiddenAs(folderAdb, bare ? ".\\" + folderAdb : folderAdb, {"kill-server"});
  }
  pauseFor(procedureTiming().afterKillAdb);
}

}  // namespace updater
