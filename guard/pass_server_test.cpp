// Disconnect passes that must reach an adb server however its forwards
// behave, whatever the tools do meanwhile: forwards into phones' services
// that never answer listed before the server, a server slow to answer, one
// that refused a connection once, tools that fail or hang. Real sockets,
// the fake tasklist and netstat first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <memory>
#include <thread>

#include "base/format.h"
#include "base/tcp.h"
#include "guard/disconnect.h"
#include "guard/discovery.h"
#include "guard/gadbplusm/transport.h"
#include "guard/registry.h"
#include "guard/server_port.h"
#include "testing/fake_adb_server.h"
#include "testing/fake_tools.h"
#include "testing/log_capture.h"
#include "testing/spawn.h"

namespace guard {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeAdbServer;
using testsupport::netstatListener;
using testsupport::Step;
using testsupport::tasklistRow;

constexpr const char* kCloudPhone = "8.8.8.8:5555";

class ServerPassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients.clear();
    lock.unlock();
    forgetServerPortsExcept({});
    // A pass that asked a forward for its devices would wait this out.
    gadbplusm::setExchangeReadBoundForTesting(milliseconds(300));
    server.setDevices({{kCloudPhone, "device"}});
  }
  void TearDown() override {
    gadbplusm::setExchangeReadBoundForTesting(gadbplusm::kExchangeReadTimeout);
    forgetServerPortsExcept({});
  }

  // `count` forwards into phones' services that take the request in and
  // never answer.
  void silentForwards(int count) {
    for (int i = 0; i < count; ++i) {
      forwards.push_back(std::make_unique<FakeAdbServer>());
      forwards.back()->setDefaultScript({Step::stall()});
      ASSERT_FALSE(forwards.back()->start());
    }
  }
  // adb process `pid` listening on the forwards, then on `last` (netstat
  // lists them so: by port, and the forwards here on lower ones).
  void listProcess(int pid, int last) {
    std::string netstat = testsupport::kNetstatHeader;
    for (const auto& f : forwards) netstat += netstatListener(f->port(), pid);
    netstat += netstatListener(last, pid);
    tools.setOutput("tasklist", tasklistRow(pid));
    tools.setOutput("netstat", netstat);
  }
  int forwardConnections() const {
    int n = 0;
    for (const auto& f : forwards) n += static_cast<int>(f->requests().size());
    return n;
  }
  bool forwardAskedFor(const std::string& request) const {
    for (const auto& f : forwards) {
      std::vector<std::string> r = f->requests();
      if (std::find(r.begin(), r.end(), request) != r.end()) return true;
    }
    return false;
  }
  std::vector<std::string> disconnects() const {
    std::vector<std::string> out;
    for (const std::string& r : server.requests())
      if (r.rfind("host:disconnect:", 0) == 0) out.push_back(r);
    return out;
  }

  testsupport::FakeTools tools;
  testsupport::LogCapture log;
  FakeAdbServer server;
  std::vector<std::unique_ptr<FakeAdbServer>> forwards;
};

// The usual case: adb's own client started the server with its port on the
// command line. The process (a real one: the fake tool under the name adb,
// waiting) is known by it, and no connection goes into any forward.
TEST_F(ServerPassTest, TheCommandLineNamesTheServerAndNoForwardIsConnectedTo) {
  ASSERT_FALSE(server.start());
  silentForwards(30);
  const std::string adb = tools.program("adb");
  tools.install(adb);
  tools.setSleep("adb", std::chrono::minutes(2));
  testsupport::SpawnedChild process(
      {adb, "-L", base::format("tcp:%d", server.port()), "fork-server", "server", "--reply-fd", "812"});
  ASSERT_GT(process.pid(), 0);
  listProcess(process.pid(), server.port());

  ASSERT_FALSE(initAdbClient());
  EXPECT_EQ(log.count(base::format("ADB进程: PID=%d, Port=%d, Name=adb.exe", process.pid(), server.port())), 1u);
  handleCloudPhoneOffline();
  EXPECT_EQ(disconnects(), std::vector<std::string>{std::string("host:disconnect:") + kCloudPhone});
  EXPECT_EQ(forwardConnections(), 0);
  const std::vector<std::string> requests = server.requests();
  EXPECT_EQ(std::count(requests.begin(), requests.end(), "host:version"), 0)
      << "the server itself is not asked what it is either";
}

// The same command line while the server is not listening yet: only its
// forwards would be listed (a netstat run between the two), and none of
// them is taken for it.
TEST_F(ServerPassTest, APortNamedButNotListedYetIsNoServerYet) {
  ASSERT_FALSE(server.start());
  silentForwards(2);
  const std::string adb = tools.program("adb");
  tools.install(adb);
  tools.setSleep("adb", std::chrono::minutes(2));
  testsupport::SpawnedChild process(
      {adb, "-L", base::format("tcp:%d", server.port()), "fork-server", "server"});
  ASSERT_GT(process.pid(), 0);
  tools.setOutput("tasklist", tasklistRow(process.pid()));
  tools.setOutput("netstat", std::string(testsupport::kNetstatHeader) +
                                 netstatListener(forwards[0]->port(), process.pid()) +
                                 netstatListener(forwards[1]->port(), process.pid()));
  std::vector<ADBProcessInfo> found = FindADBProcessesFast(Discovery::Pass).value;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].Port, 0);
  EXPECT_EQ(forwardConnections(), 0);
}

// Without a port on the command line (the fake tasklist names a process
// this test made up), the listeners are asked: however many silent
// forwards stand before the server, the first pass finds it, asks nothing
// of a forward but whether it is a server, and registers none of them.
TEST_F(ServerPassTest, TheFirstPassFindsTheServerBehindThirtySilentForwards) {
  ASSERT_FALSE(server.start());
  silentForwards(30);
  listProcess(101, server.port());
  handleCloudPhoneOffline();
  EXPECT_EQ(disconnects(), std::vector<std::string>{std::string("host:disconnect:") + kCloudPhone});
  EXPECT_FALSE(forwardAskedFor("host:devices"));
  EXPECT_FALSE(forwardAskedFor(std::string("host:disconnect:") + kCloudPhone));
  EXPECT_EQ(adbClientCount(), 1u);
}

// A server slow to answer behind forwards gets its own time to answer,
// whatever the forwards asked before it took.
TEST_F(ServerPassTest, AServerSlowToAnswerBehindForwardsIsFound) {
  struct Case {
    int forwardsBefore;
    milliseconds answersAfter;
  } cases[] = {{1, milliseconds(400)}, {4, milliseconds(100)}, {4, milliseconds(400)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(base::format("%d forwards, the server answering after %d ms", c.forwardsBefore,
                              static_cast<int>(c.answersAfter.count())));
    SetUp();
    FakeAdbServer slow;
    slow.setDevices({{kCloudPhone, "device"}});
    slow.delayAnswers("host:version", c.answersAfter);
    ASSERT_FALSE(slow.start());
    forwards.clear();
    silentForwards(c.forwardsBefore);
    listProcess(101, slow.port());
    handleCloudPhoneOffline();
    std::vector<std::string> r = slow.requests();
    EXPECT_EQ(std::count(r.begin(), r.end(), std::string("host:disconnect:") + kCloudPhone), 1);
    EXPECT_FALSE(forwardAskedFor("host:devices"));
  }
}

// A listener that refused its connection (Windows answers so while the
// server's listen backlog is full) is asked again by a later pass.
TEST_F(ServerPassTest, AListenerThatRefusedOnceIsAskedAgainByALaterPass) {
  base::Result<base::TcpListener> reserved = base::tcpReserve("127.0.0.1");
  ASSERT_TRUE(reserved.ok()) << reserved.err.message();
  const int port = reserved.value.port();
  silentForwards(1);
  listProcess(101, port);
  handleCloudPhoneOffline();
  EXPECT_TRUE(disconnects().empty());

  (void)reserved.value.close();
  ASSERT_FALSE(server.start(port));
  handleCloudPhoneOffline();
  EXPECT_EQ(disconnects(), std::vector<std::string>{std::string("host:disconnect:") + kCloudPhone});
  EXPECT_FALSE(forwardAskedFor("host:devices"));
}

// A tool that fails says nothing of the processes: the server known before
// stays registered and the pass disconnects its phone.
TEST_F(ServerPassTest, AFailedToolKeepsTheServersKnownBefore) {
  for (const char* tool : {"netstat", "tasklist"}) {
    SCOPED_TRACE(tool);
    SetUp();
    server.stop();
    FakeAdbServer live;
    live.setDevices({{kCloudPhone, "device"}});
    ASSERT_FALSE(live.start());
    tools.setExit("netstat", 0);
    tools.setExit("tasklist", 0);
    tools.listAdbServers({live.port()});
    ASSERT_FALSE(initAdbClient());
    tools.setExit(tool, 1);
    handleCloudPhoneOffline();
    EXPECT_FALSE(log.containsPrefix(base::format("移除端口 %d ", live.port())));
    EXPECT_EQ(log.containsPrefix("获取ADB进程列表失败: exit status 1"), std::string(tool) == "tasklist");
    std::vector<std::string> r = live.requests();
    EXPECT_EQ(std::count(r.begin(), r.end(), std::string("host:disconnect:") + kCloudPhone), 1);
  }
}

// A refresh whose tool hangs does not hold the pass: the pass does not wait
// for the refresh's tasklist (here a minute, longer than the guard lets a
// tool run), and the refresh, cut short, registers nothing.
TEST_F(ServerPassTest, APassDoesNotWaitForARefreshHeldByAHungTool) {
  ASSERT_FALSE(server.start());
  tools.listAdbServers({server.port()});
  ASSERT_FALSE(initAdbClient());
  tools.setSleep("tasklist", std::chrono::minutes(1));
  std::thread refresh([] {
    discoverAndRegister(
        [](const std::atomic<bool>* cancel) { return FindADBProcessesFast(Discovery::Background, cancel); },
        "定时检测到 %d 个ADB进程", Discovery::Background);
  });
  // The refresh's tasklist has started, after start-up's tasklist and netstat.
  auto calls = [&] {
    const std::string c = tools.calls();
    return std::count(c.begin(), c.end(), '\n');
  };
  for (int i = 0; i < 1000 && calls() < 3; ++i) std::this_thread::sleep_for(milliseconds(10));
  ASSERT_EQ(calls(), 3) << tools.calls();
  tools.setSleep("tasklist", milliseconds(0));
  handleCloudPhoneOffline();
  refresh.join();
  EXPECT_EQ(disconnects(), std::vector<std::string>{std::string("host:disconnect:") + kCloudPhone});
  EXPECT_FALSE(log.containsPrefix("定时检测到")) << "the refresh went on after the pass";
}

}  // namespace
}  // namespace guard
