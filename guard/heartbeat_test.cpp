#include "guard/heartbeat.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <stdexcept>

#include <string>
#include <thread>
#include <vector>

#include "base/tcp.h"
#include "testing/log_capture.h"

namespace guard {
namespace {

// Drives the loop with a scripted port: each character is one probe,
// 'i' idle and 'b' busy. Records everything the loop does, in order.
struct ScriptedRun {
  explicit ScriptedRun(std::string script) : probes(std::move(script)) {}

  std::string probes;
  size_t next = 0;
  std::vector<std::string> events;

  void run() {
    testsupport::LogCapture log([this](const std::string& line) { events.push_back("log " + line); });
    runHeartbeat({
        [this] {
          if (next >= probes.size()) throw std::runtime_error("probe script exhausted");
          return probes[next++] == 'i';
        },
        [this] { events.push_back("disconnect"); },
        [this](std::chrono::milliseconds d) { events.push_back("sleep " + std::to_string(d.count())); },
    });
  }
};

const std::string kIdleLine = "log 检测到程序未运行 (端口6887空闲)";
const std::string kBusyAgainLine = "log 检测到程序正在运行 (端口6887被占用)";
const std::string kEnd1 = "log 连续3次检测到程序未运行，准备退出监控";
const std::string kEnd2 = "log 监控程序已退出";

TEST(Heartbeat, AppNeverRunningEndsAfterThreeConfirmedCycles) {
  ScriptedRun r("iiiiiiiii");
  r.run();
  std::vector<std::string> cycle = {"sleep 100", "sleep 100", kIdleLine, "disconnect"};
  std::vector<std::string> want;
  for (int i = 0; i < 3; ++i) {
    want.insert(want.end(), cycle.begin(), cycle.end());
    if (i < 2) want.push_back("sleep 1000");  // no pause after the last cycle
  }
  want.push_back(kEnd1);
  want.push_back(kEnd2);
  EXPECT_EQ(r.events, want);
  EXPECT_EQ(r.next, 9u);
}

TEST(Heartbeat, AppRunningLogsNothing) {
  ScriptedRun r("bbbbb" "iii" "iii" "iii");
  r.run();
  // Five busy cycles: only pauses, no message and no reset line.
  for (int i = 0; i < 5; ++i) EXPECT_EQ(r.events[i], "sleep 1000") << i;
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "disconnect"), 3);
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), kBusyAgainLine), 0);
}

TEST(Heartbeat, AppBackAfterOneIdleCycleResetsTheCount) {
  // One confirmed cycle, busy again (reset, logged once), then three more.
  ScriptedRun r("iii" "b" "b" "iii" "iii" "iii");
  r.run();
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "disconnect"), 4);
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), kBusyAgainLine), 1);
  auto busy = std::find(r.events.begin(), r.events.end(), kBusyAgainLine);
  EXPECT_EQ(std::count(r.events.begin(), busy, "disconnect"), 1);
  EXPECT_EQ(r.next, r.probes.size());
}

TEST(Heartbeat, LateBusyProbeNeitherCountsNorResets) {
  // Cycles: confirmed, idle-idle-busy, idle-busy, confirmed, confirmed.
  ScriptedRun r("iii" "iib" "ib" "iii" "iii");
  r.run();
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), "disconnect"), 3);
  EXPECT_EQ(std::count(r.events.begin(), r.events.end(), kBusyAgainLine), 0);
  EXPECT_EQ(r.next, r.probes.size());
  EXPECT_EQ(r.events.back(), kEnd2);
}

TEST(IsPortIdle, ListenerIsBusyEvenWhenItClosesAtOnceAndNothingIsIdle) {
  auto listener = base::tcpListen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.err.message();
  int port = listener.value.port();
  // The peer accepts and closes straight away: still a running application.
  std::thread server([&] {
    auto conn = listener.value.accept();
    if (conn.ok()) (void)conn.value.close();
  });
  EXPECT_FALSE(isPortIdle(port));
  server.join();
  (void)listener.value.close();
  EXPECT_TRUE(isPortIdle(port));
}

}  // namespace
}  // namespace guard
