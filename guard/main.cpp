// pmguard: watches 127.0.0.1:6887 and, once the desktop application has
// gone, disconnects cloud phones from every local adb server.
#include <cstdio>
#include <cstdlib>

#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"
#include "guard/console.h"
#include "guard/daemon.h"
#include "guard/discovery.h"
#include "guard/guard_log.h"
#include "guard/heartbeat.h"
#include "guard/options.h"
#include "guard/registry.h"

namespace {

// Every run past the relaunch ends here, with its exit code: the tools
// still running (a refresh's) ended, the log closed, standard output
// flushed, and no static destructors, since the signal watcher and the
// registry refresh may still be running and use process-wide state.
[[noreturn]] void endRun(int code) {
  base::endChildProcesses();
  closeLogging();
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace

int main() {
  // The arguments as the system holds them (UTF-8 from the wide command
  // line on Windows), without the program path.
  std::vector<std::string> args = base::processArguments();
  if (!args.empty()) args.erase(args.begin());
  guard::setProcessArguments(std::move(args));
  parseCommandLineArgs();

  if (!isConsoleMode) {
    if (!hasRestartFlag()) restartProgram();
    setupProcessIndependence();
  }

  if (base::Error err = initLogging()) {
    guard::console::writeStdout(base::format("初始化日志系统失败: %v\n", err));
    endRun(1);
  }

  hideConsoleWindow();
  logPrint("=== 云手机监控程序 ===");
  logPrint(base::format("版本: 1.0 | 监控端口: %d | 检查间隔: %dms | 模式: %s", guard::kWatchedPort,
                        guard::kCheckIntervalMs, getRunMode()));

  setupSignalHandling();

  if (!hasRestartFlag()) {
    logPrint("正在检查并关闭同名进程...");
    closeExistingProcesses();
  } else {
    logPrint("程序重启模式，跳过进程检查...");
  }

  logPrint("正在初始化ADB客户端...");
  if (base::Error err = initAdbClient()) {
    logPrint(base::format("初始化ADB客户端失败: %v", err));
    logPrint("程序将退出...");
    endRun(1);
  }
  logPrint("✓ ADB客户端初始化成功");

  startADBProcessMonitor();
  logPrint(base::format("开始监控端口 %d...", guard::kWatchedPort));
  logPrint(isConsoleMode ? "程序已启动，按 Ctrl+C 退出..." : "后台服务已启动（进程独立模式）");

  startHeartbeatMonitor();
  endRun(0);
}
