#include "updater/update.h"

#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"
#include "base/folder_lock.h"
#include "updater/log.h"
#include "updater/md5.h"
#include "updater/paths.h"
#include "updater/process_control.h"
#include "updater/self_update.h"
#include "updater/timing.h"
#include "updater/ui.h"
#include "updater/writing/placing.h"
#include "updater/writing/room_layout.h"
#include "updater/writing/staging.h"
#include "updater/writing/waiting_check.h"

namespace updater {

namespace {

// Deletes the staged updater on every way out of the procedure until the
// self-replacement helper has taken it over.
class StagedUpdaterFile {
 public:
  ~StagedUpdaterFile() {
    if (!path_.empty()) (void)base::removeFile(path_);
  }
  void set(const std::string& path) { path_ = path; }
  const std::string& path() const { return path_; }
  void handOver() { path_.clear(); }

 private:
  std::string path_;
};

}  // namespace

void logExecutableState(const std::string& stage, const std::string& path) {
  auto file = base::openForReading(path);
  if (!file.ok()) {
    logMsg("[UpdateDiag] executable_state stage=%s path=%q error=%q", stage, path, file.err);
    return;
  }
  auto size = file.value->size();
  if (!size.ok()) {
    logMsg("[UpdateDiag] executable_state stage=%s path=%q statError=%q", stage, path, size.err);
    return;
  }
  Md5 md5;
  std::vector<char> buffer(256 * 1024);
  for (;;) {
    auto n = file.value->read(buffer.data(), buffer.size());
    if (!n.ok()) {
      logMsg("[UpdateDiag] executable_state stage=%s path=%q readError=%q", stage, path, n.err);
      return;
    }
    if (n.value == 0) break;
    md5.update(buffer.data(), n.value);
  }
  auto digest = md5.finish();
  logMsg("[UpdateDiag] executable_state stage=%s path=%q size=%d md5=%X", stage, path, size.value,
         std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()));
}

base::Error launchApp(const std::string& path) {
  base::ProcessOptions options;
  // A bare name would be looked up on PATH; the folder's own file is meant.
  bool bare = path.find_first_of("\\/:") == std::string::npos;
  options.argv = {base::systemPathForm(bare ? ".\\" + path : path)};
  options.creationFlags = base::kCreateNewProcessGroup;
  options.output = base::OutputMode::Null;
  // The root form for an application at a drive root: a bare "D:" would be
  // the current directory of drive D, not D:\.
  options.workingDirectory = base::systemPathForm(folderOf(path));
  auto started = base::startDetached(options);
  return started.err;
}

void relaunchApplication(const std::string& exePath) {
  logMsg("[UpdateDiag] relaunch executable=%q", exePath);
  if (base::Error err = launchApp(exePath)) {
    logMsg("[UpdateDiag] relaunch_failed executable=%q error=%q", exePath, err);
  }
}

base::Error performUpdate(const std::string& workDir, const std::string& exeName) {
  const ProcedureTiming& timing = procedureTiming();
  const std::string exePath = joinPath(workDir, exeName);
  logExecutableState("before_kill", exePath);
  logMsg("[UpdateDiag] update_start workDir=%q exeName=%q", workDir, exeName);

  const std::string zipPath = joinPath(workDir, "update.zip");
  if (auto info = base::fileInfo(zipPath); !info.ok()) {
    return base::Error::Wrap("update.zip 不存在: ", info.err);
  }

  // Two updaters on one folder (a double click, an application that asks
  // twice, two spellings of its path) would write the same files at once.
  // The second ends here: the first applies the same archive, and the
  // second would only stop the new application again to write the same
  // files once more. The self-replacement helper holds the lock after this
  // process, until it has put the new updater in place. Without the lock
  // the update does not go on.
  auto lock = base::tryLockFolder(workDir, kFolderLockName);
  if (!lock.ok()) return base::Error::Wrap("无法锁定应用程序文件夹: ", lock.err);
  if (!lock.value) return base::Error::New("另一个更新器正在更新此文件夹");

  // The whole new version is written while the application still runs,
  // the window following the bytes written: an update that cannot be
  // applied leaves the application running and its folder as it was, and
  // the application is down only for the moves.
  auto staged = stageUpdate(zipPath, workDir);
  if (!staged.ok()) return base::Error::Wrap("解压失败: ", staged.err);

  postUIUpdate(kWritingProgressEnd, "updater.killingProcess");
  killProcessByName(exeName);
  killAdbProcesses(workDir);
  logMsg("[UpdateDiag] processes_killed exeName=%q", exeName);

  // The files waited in the open while the application ran: a file found
  // gone or changed that cannot be written again fails the update before
  // anything moves, and the application comes back as it was.
  if (base::Error err = confirmWaitingFiles(*staged.value)) {
    staged.value.reset();
    relaunchApplication(exePath);
    return base::Error::Wrap("解压失败: ", err);
  }

  // Once begun, the moves all run; files that kept their old content fail
  // the update, and the application comes back all the same: an update
  // never ends with it down because of a waiting file.
  StagedUpdaterFile stagedUpdater;
  auto placed = placeUpdate(*staged.value);
  stagedUpdater.set(placed.value);
  staged.value.reset();  // what was not placed goes now
  if (!placed.ok()) {
    relaunchApplication(exePath);
    return base::Error::Wrap("解压失败: ", placed.err);
  }

  logExecutableState("after_extract", exePath);
  postUIUpdate(100, "updater.starting");
  pauseFor(timing.beforeLaunch);

  logMsg("[UpdateDiag] launch_start executable=%q", exePath);
  if (base::Error err = launchApp(exePath)) {
    logMsg("[UpdateDiag] launch_failed executable=%q error=%q", exePath, err);
    return base::Error::Wrap("启动新版本失败: ", err);
  }
  logMsg("[UpdateDiag] launch_success executable=%q", exePath);

  if (!stagedUpdater.path().empty()) {
    const std::string target = joinPath(workDir, "updater.exe");
    if (base::Error err = scheduleUpdaterReplacement(stagedUpdater.path(), target, base::currentProcessId(),
                                                     lock.value.get())) {
      return base::Error::Wrap("安排更新器自身更新失败: ", err);
    }
    stagedUpdater.handOver();
  }

  postUIUpdate(100, "updater.complete");
  pauseFor(timing.afterComplete);
  return {};
}

}  // namespace updater
