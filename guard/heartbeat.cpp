/*
 * Probes a local TCP port in cycles and runs the disconnect hook for each cycle whose three probes
 * all find it idle; after kIdleThreshold such cycles the loop returns. Probing, disconnecting and
 * sleeping are hooks, so the loop's only state is its idle count.
 */
#include "guard/heartbeat.h"

#include <thread>

#include "base/format.h"
#include "base/tcp.h"
#include "guard/disconnect.h"
#include "guard/guard_log.h"

namespace guard {

namespace {

constexpr std::chrono::milliseconds kProbeGap(100);
constexpr std::chrono::milliseconds kCyclePause(kCheckIntervalMs);

}  // namespace

void runHeartbeat(const HeartbeatHooks& hooks) {
  int idleCount = 0;
  for (;;) {
    if (!hooks.probeIdle()) {
      if (idleCount > 0) logPrint(base::format("检测到程序正在运行 (端口%d被占用)", kWatchedPort));
      idleCount = 0;
    } else {
      // Two more probes must agree before a cycle counts: a single refused
      // connect may be the application restarting its listener.
      hooks.sleep(kProbeGap);
      bool confirmed = hooks.probeIdle();
      if (confirmed) {
        hooks.sleep(kProbeGap);
        confirmed = hooks.probeIdle();
      }
      // A busy second or third probe leaves idleCount as it was, neither raised nor reset.
      if (confirmed) {
        logPrint(base::format("检测到程序未运行 (端口%d空闲)", kWatchedPort));
        hooks.onConfirmedIdle();
        // Leaving here skips the pause after the last cycle.
        if (++idleCount >= kIdleThreshold) break;
      }
    }
    hooks.sleep(kCyclePause);
  }
  logPrint(base::format("连续%d次检测到程序未运行，准备退出监控", kIdleThreshold));
  logPrint("监控程序已退出");
}

}  // namespace guard

bool isPortIdle(int port) {
  auto conn = base::tcpConnect("127.0.0.1", port, std::chrono::seconds(1));
  // Any connect failure counts as idle, a timeout as much as a refusal.
  if (!conn.ok()) return true;
  (void)conn.value.close();  // the connect alone was the question
  return false;
}

void startHeartbeatMonitor() {
  guard::runHeartbeat({
      [] { return isPortIdle(guard::kWatchedPort); },
      [] { handleCloudPhoneOffline(); },
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); },
  });
}
