/*
 * Relaunches the program as a detached copy and turns a stop signal into an orderly exit. The
 * installed handler does no stopping itself: it only offers the signal number to a process-wide
 * slot, while a detached watcher thread blocks on that slot, runs the stop sequence and ends the
 * process. A relaunch starts the copy first and exits afterwards, so the exit code tells whether
 * the copy was started.
 */
#include "guard/daemon.h"

#include <cstdlib>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"
#include "guard/console.h"
#include "guard/guard_log.h"
#include "guard/options.h"
#include "guard/registry.h"
#include "guard/signals.h"

namespace guard {

namespace {

SignalSlot& signalSlot() {
  // Never destroyed: the console-event thread may still offer into it while
  // the process is ending.
  static SignalSlot* slot = new SignalSlot;
  return *slot;
}

void queueSignal(int signal) { (void)signalSlot().offer(signal); }

}  // namespace

// The first signal wins: an interrupt and then a terminate, both before take() runs, return true
// and false, and take() yields the interrupt.
bool SignalSlot::offer(int signal) {
  std::lock_guard<std::mutex> lock(mu_);
  if (pending_) return false;
  pending_ = signal;
  cv_.notify_one();
  return true;
}

int SignalSlot::take() {
  std::unique_lock<std::mutex> lock(mu_);
  // The predicate covers a signal offered before the wait began, whose notification nobody heard,
  // as well as spurious wake-ups.
  cv_.wait(lock, [this] { return pending_.has_value(); });
  int signal = *pending_;
  pending_.reset();
  return signal;
}

std::string signalName(int signal) {
  switch (signal) {
    case signals::kInterrupt: return "interrupt";
    case signals::kTerminate: return "terminated";
    case signals::kHangup: return "hangup";
    default: return base::format("signal %d", signal);
  }
}

// The executable goes first as argv[0] and the marker last: {"-x"} becomes {executable, "-x",
// "-restarted"}.
std::vector<std::string> restartArguments(const std::string& executable, const std::vector<std::string>& args) {
  std::vector<std::string> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(executable);
  argv.insert(argv.end(), args.begin(), args.end());
  argv.push_back("-restarted");
  return argv;
}

void gracefulStop(int signal) {
  logPrint(base::format("收到信号: %v，准备优雅退出...", signalName(signal)));
  // The pointer may be null, and the stop must still go through then.
  if (Ticker* ticker = adbProcessTicker.load()) ticker->stop();
  closeLogging();
  logPrint("程序已优雅退出");
}

}  // namespace guard

void restartProgram() {
  auto exe = base::executablePath();
  if (!exe.ok()) {
    guard::console::writeStdout(base::format("获取程序路径失败: %v\n", exe.err));
    std::exit(1);
  }
  base::ProcessOptions opts;
  opts.argv = guard::restartArguments(exe.value, guard::processArguments());
  opts.creationFlags = base::kDetachedProcess | base::kCreateNewProcessGroup;
  opts.output = base::OutputMode::Null;
  auto pid = base::startDetached(opts);
  if (!pid.ok()) {
    guard::console::writeStdout(base::format("重启程序失败: %v\n", pid.err));
    std::exit(1);
  }
  guard::console::writeStdout(base::format("守护进程已启动，PID: %d\n", pid.value));
  std::exit(0);
}

void hideConsoleWindow() {
  if (isConsoleMode) return;
  guard::console::hideWindow();
}

void setupProcessIndependence() {
  guard::signals::ignoreHangup();
  logPrint("已设置进程独立性（简化模式）");
}

void setupSignalHandling() {
  (void)guard::signalSlot();
  // The slot has been built by now, so the handler finds it ready; a signal that arrives before
  // the thread below runs waits in it.
  guard::signals::install(guard::queueSignal);
  std::thread([] {
    int signal = guard::signalSlot().take();
    guard::gracefulStop(signal);
    // Running tasks (a pass, a refresh) are not waited for, but the tools
    // they run are ended; static destructors are skipped because those
    // tasks may still be using them.
    base::endChildProcesses();
    std::_Exit(0);
  }).detach();
}
