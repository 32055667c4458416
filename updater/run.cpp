#include "updater/run.h"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/system_info.h"
#include "updater/lang.h"
#include "updater/log.h"
#include "updater/ui.h"
#include "updater/update_done.h"

namespace updater {

namespace {

// The text of a fault for the log and the window.
std::string faultText(std::exception_ptr fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what()[0] ? e.what() : "unknown fault";
  } catch (...) {
    return "unknown fault";
  }
}

// The background task: runs the update and always hands over an exit code,
// then closes the window, whatever happened.
void updateTask(std::shared_ptr<UpdateDone> done, std::string workDir, std::string exeName,
                RunHooks hooks) {
  int code = kExitCompleted;
  try {
    base::Error err = hooks.update(workDir, exeName);
    if (err) {
      logMsg("更新失败: %v", err);
      postUIUpdate(0, "updater.failed", err.message());
      hooks.pause(hooks.failurePause);
      code = kExitFailed;
    } else {
      logMsg("更新完成");
    }
  } catch (...) {
    code = kExitFault;
    const std::string text = faultText(std::current_exception());
    // Reporting must not keep the exit code from reaching the main thread.
    try {
      logMsg("更新流程 PANIC: %v", text);
      postUIUpdate(0, "updater.failed", base::format("内部错误: %v", text));
      hooks.pause(hooks.failurePause);
    } catch (...) {
    }
  }
  done->send(code);
  destroyWindow();
}

}  // namespace

LaunchTarget parseCommandLine(const std::vector<std::string>& args,
                              const std::string& currentDir) {
  LaunchTarget target{currentDir, "main.exe"};
  if (args.empty()) return target;
  if (args[0] == "--update") {
    if (args.size() >= 2 && !args[1].empty()) target.workDir = args[1];
    if (args.size() >= 3 && !args[2].empty()) target.exeName = args[2];
    return target;
  }
  // The positional form takes the words as they are, empty ones included.
  target.workDir = args[0];
  if (args.size() >= 2) target.exeName = args[1];
  return target;
}

int runUpdater(const std::vector<std::string>& args, const RunHooks& hooks) {
  int exitCode = kExitFailed;
  std::thread task;
  try {
    auto cwd = base::currentDirectory();
    const LaunchTarget target = parseCommandLine(args, cwd.ok() ? cwd.value : std::string());

    initLog(target.workDir);

    const std::string lang = getSystemLang();
    loadLanguage(lang);
    logMsg("系统语言: %s", lang);

    base::Error err = createUpdaterWindow(t("updater.title"));
    if (err) {
      // Nothing was stopped or touched; say why and end.
      logMsg("创建窗口失败: %v", err);
      const std::string line = base::format("创建窗口失败: %v\n", err);
      (void)std::fwrite(line.data(), 1, line.size(), stdout);
      std::fflush(stdout);
      exitCode = kExitFailed;
    } else {
      auto done = std::make_shared<UpdateDone>();
      task = std::thread(updateTask, done, target.workDir, target.exeName, hooks);
      if (hooks.whileTaskRuns) hooks.whileTaskRuns();
      messageLoop();
      // A user who closed the window early waits here for the update.
      exitCode = done->receive();
      task.join();
    }
  } catch (...) {
    try {
      logMsg("PANIC: %v", faultText(std::current_exception()));
    } catch (...) {
    }
    exitCode = kExitFault;
    if (task.joinable()) {
      // The update task still runs and uses process-wide state: the log, the
      // message table, the window lock. Returning would run the static
      // destructors under it, so the process ends here, without them, once
      // the log is closed (every line of it is already flushed).
      closeLog();
      std::_Exit(kExitFault);
    }
  }
  closeLog();
  return exitCode;
}

}  // namespace updater
