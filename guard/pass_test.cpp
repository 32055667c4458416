// Whole disconnect passes and start-up registration against fake adb
// servers, with fake tasklist/netstat/taskkill first on PATH.
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/process_start.h"
#include "base/system_info.h"
#include "base/tcp.h"
#include "guard/disconnect.h"
#include "guard/discovery.h"
#include "guard/gadbplusm/transport.h"
#include "guard/heartbeat.h"
#include "guard/registry.h"
#include "guard/server_port.h"
#include "testing/child.h"
#include "testing/environment.h"
#include "testing/fake_adb_server.h"
#include "testing/fake_tools.h"
#include "testing/log_capture.h"
#include "testing/spawn.h"

namespace guard {
namespace {

using testsupport::FakeAdbServer;
using testsupport::Step;
using testsupport::tasklistRow;

class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    {
      std::unique_lock<std::shared_mutex> lock(clientMutex);
      adbClients.clear();
    }
    // Test processes reuse PIDs 101, 102, ... for other ports.
    forgetServerPortsExcept({});
  }
  // Lists the servers as adb processes 101, 102, ... on their ports.
  void listServers(const std::vector<FakeAdbServer*>& servers) {
    std::vector<int> ports;
    for (FakeAdbServer* s : servers) ports.push_back(s->port());
    tools.listAdbServers(ports);
  }
  static size_t versionRequests(const FakeAdbServer& s) {
    std::vector<std::string> r = s.requests();
    return std::count(r.begin(), r.end(), "host:version");
  }
  std::vector<std::string> disconnects(const FakeAdbServer& s) {
    std::vector<std::string> out;
    for (const std::string& r : s.requests())
      if (r.rfind("host:disconnect:", 0) == 0) out.push_back(r);
    std::sort(out.begin(), out.end());
    return out;
  }

  testsupport::FakeTools tools;
  testsupport::LogCapture log;
};

TEST_F(PassTest, DiscoveryRunsTheToolsAsWindowsWould) {
  FakeAdbServer a;
  ASSERT_FALSE(a.start());
  listServers({&a});
  std::vector<ADBProcessInfo> found = FindADBProcessesFast().value;
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].PID, 101);
  EXPECT_EQ(found[0].Port, a.port());
  EXPECT_EQ(tools.calls(), "tasklist\t/FI\tIMAGENAME eq adb.exe\t/FO\tCSV\t/NH\nnetstat\t-ano\n");
  EXPECT_TRUE(log.containsPrefix("快速进程扫描耗时: "));
}

TEST_F(PassTest, AForwardListedBeforeTheServerIsPassedOverAndAskedOnce) {
  // adb process 101 with a forward into a phone that never answers, listed
  // first as Windows lists it; process 102 with its server alone.
  FakeAdbServer server, forward, lone;
  forward.setDefaultScript({testsupport::Step::stall()});
  for (FakeAdbServer* s : {&server, &forward, &lone}) ASSERT_FALSE(s->start());
  server.setDevices({{"8.8.8.8:5555", "device"}, {"192.168.1.5:5555", "device"}});
  tools.setOutput("tasklist", tasklistRow(101) + tasklistRow(102));
  tools.setOutput("netstat", std::string(testsupport::kNetstatHeader) + testsupport::netstatListener(forward.port(), 101) +
                                 testsupport::netstatListener(server.port(), 101) +
                                 testsupport::netstatListener(lone.port(), 102));

  ASSERT_FALSE(initAdbClient());
  EXPECT_EQ(log.count(base::format("ADB进程: PID=101, Port=%d, Name=adb.exe", server.port())), 1u);
  EXPECT_EQ(log.count(base::format("ADB进程: PID=102, Port=%d, Name=adb.exe", lone.port())), 1u);
  handleCloudPhoneOffline();
  handleCloudPhoneOffline();
  EXPECT_EQ(disconnects(server), std::vector<std::string>{"host:disconnect:8.8.8.8:5555"});
  EXPECT_EQ(server.devices().size(), 1u);
  EXPECT_FALSE(log.containsPrefix(base::format("✓ 新增端口 %d ", forward.port())));
  // Three discoveries: the process was asked at the first only, and the
  // process with one listener never.
  EXPECT_EQ(versionRequests(server), 1u);
  EXPECT_EQ(versionRequests(lone), 0u);

  // Process 101 ends; a later process with the same PID is asked anew.
  tools.setOutput("tasklist", tasklistRow(102));
  (void)FindADBProcessesFast();
  tools.setOutput("tasklist", tasklistRow(101) + tasklistRow(102));
  std::vector<ADBProcessInfo> found = FindADBProcessesFast().value;
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].Port, server.port());
  EXPECT_EQ(versionRequests(server), 2u);
  EXPECT_TRUE(forward.waitForRequests(2));
  EXPECT_EQ(forward.requests(), std::vector<std::string>(2, "host:version"));
}

TEST_F(PassTest, ForwardsBesideAKnownServerOrTheDefaultPortAreNeverAsked) {
  // Process 101: a forward listed before its server on the default port
  // (the guard started after the forward was made). Process 102: its
  // server alone at start-up, forwards around it afterwards. Each forward
  // answers like a phone's service, which would count as its first client
  // any connection at all.
  FakeAdbServer defaultServer, server, before, early, late;
  for (FakeAdbServer* forward : {&before, &early, &late}) {
    forward->setDefaultScript({testsupport::Step::send("HTTP/1.1 400 Bad Request\r\n\r\n")});
  }
  ASSERT_FALSE(defaultServer.start(gadbplusm::kDefaultAdbPort)) << "run the tests in a network namespace of their own (scripts/private_net.sh)";
  for (FakeAdbServer* s : {&server, &before, &early, &late}) ASSERT_FALSE(s->start());
  server.setDevices({{"8.8.8.8:5555", "device"}});
  using testsupport::netstatListener;
  const std::string header = testsupport::kNetstatHeader;
  tools.setOutput("tasklist", tasklistRow(101) + tasklistRow(102));
  tools.setOutput("netstat", header + netstatListener(before.port(), 101) +
                                 netstatListener(defaultServer.port(), 101) + netstatListener(server.port(), 102));
  ASSERT_FALSE(initAdbClient());
  tools.setOutput("netstat", header + netstatListener(before.port(), 101) + netstatListener(defaultServer.port(), 101) +
                                 netstatListener(early.port(), 102) + netstatListener(server.port(), 102) +
                                 netstatListener(late.port(), 102));
  handleCloudPhoneOffline();
  (void)FindADBProcessesFast();

  EXPECT_EQ(log.count(base::format("ADB进程: PID=101, Port=%d, Name=adb.exe", gadbplusm::kDefaultAdbPort)), 1u);
  EXPECT_EQ(disconnects(server), std::vector<std::string>{"host:disconnect:8.8.8.8:5555"});
  EXPECT_EQ(disconnects(defaultServer), std::vector<std::string>{"host:disconnect:8.8.8.8:5555"});
  EXPECT_EQ(versionRequests(defaultServer), 1u);
  EXPECT_EQ(versionRequests(server), 0u);
  for (FakeAdbServer* forward : {&before, &early, &late}) {
    EXPECT_EQ(forward->connectionsHandled(), 0) << forward->port();
  }
}

// An adb server that was busy for a while (starting, or listing many devices
// on a slow machine) behind a forward whose phone never answers, netstat
// listing the forward first; the application closes just after the server
// answers again. Whatever the refreshes learnt of the server's silence,
// every pass of that close lists its devices and disconnects its cloud
// phone; the forward is asked at most once a pass, never for devices.
TEST_F(PassTest, EveryPassOfTheCloseReachesAServerThatWasBusyForAWhile) {
  // A pass that asked the forward for its devices would wait out this bound.
  gadbplusm::setExchangeReadBoundForTesting(std::chrono::milliseconds(300));
  struct RestoreBound {
    ~RestoreBound() { gadbplusm::setExchangeReadBoundForTesting(gadbplusm::kExchangeReadTimeout); }
  } restore;
  // The refreshes (every 10 s) during which the server stays silent.
  for (int silentRefreshes : {1, 3, 8}) {
    SCOPED_TRACE(base::format("silent for the start-up discovery and %d refreshes", silentRefreshes));
    forgetServerPortsExcept({});
    {
      std::unique_lock<std::shared_mutex> lock(clientMutex);
      adbClients.clear();
    }
    FakeAdbServer forward, server;
    forward.setDefaultScript({Step::stall()});
    server.setDefaultScript({Step::stall()});
    ASSERT_FALSE(forward.start());
    ASSERT_FALSE(server.start());
    tools.setOutput("tasklist", tasklistRow(101));
    tools.setOutput("netstat", std::string(testsupport::kNetstatHeader) + testsupport::netstatListener(forward.port(), 101) +
                                   testsupport::netstatListener(server.port(), 101));
    auto app = base::tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(app.ok()) << app.err.message();
    const int appPort = app.value.port();

    ASSERT_FALSE(initAdbClient());
    for (int r = 0; r < silentRefreshes; ++r) updateADBClients(FindADBProcessesFast().value);
    server.setDefaultScript({});  // answers again
    (void)app.value.close();      // and the application closes

    std::vector<bool> reached;
    std::vector<size_t> forwardAsked;
    size_t devicesBefore = 0, forwardBefore = versionRequests(forward);
    runHeartbeat({[&] { return isPortIdle(appPort); },
                  [&] {
                    // The phone is back for every pass, as a reconnecting one is.
                    server.setDevices({{"8.8.8.8:5555", "device"}});
                    handleCloudPhoneOffline();
                    std::vector<std::string> r = server.requests();
                    const size_t devices = std::count(r.begin(), r.end(), "host:devices");
                    reached.push_back(devices > devicesBefore && server.devices().empty());
                    devicesBefore = devices;
                    forwardAsked.push_back(versionRequests(forward) - forwardBefore);
                    forwardBefore = versionRequests(forward);
                  },
                  [](std::chrono::milliseconds) {}});
    EXPECT_EQ(reached, std::vector<bool>(3, true)) << "passes that listed the server's devices and disconnected its phone";
    EXPECT_EQ(disconnects(server), std::vector<std::string>(3, "host:disconnect:8.8.8.8:5555"));
    for (size_t asked : forwardAsked) EXPECT_LE(asked, 1u);
    for (const std::string& r : forward.requests()) EXPECT_EQ(r, "host:version");
  }
}

// The kernel gives a PID again only after it has gone round all the others;
// in a PID namespace of the test's own it can be told which to give next
// (ns_last_pid). This test runs itself again as the first process of such a
// namespace, where an adb process (a sleeping child) ends and the next one
// gets its PID: what discovery learnt of the first must not hold for the
// second, neither the pauses of its silent listeners nor its server's port.
TEST_F(PassTest, AProcessUnderThePidOfOneThatEndedIsANewProcessToDiscovery) {
  constexpr const char* kInside = "PM_TEST_IN_PID_NAMESPACE";
  if (base::getEnv(kInside).empty()) {
    const std::string self = base::executablePath().value;
    const std::string filter = std::string("--gtest_filter=") + ::testing::UnitTest::GetInstance()->current_test_suite()->name() +
                               "." + ::testing::UnitTest::GetInstance()->current_test_info()->name();
    testsupport::ScopedEnv inside(kInside, "1");
    // The run inside reports to nobody but this test.
    testsupport::ScopedEnv noReport("GTEST_OUTPUT", ""), noExitFile("TEST_PREMATURE_EXIT_FILE", "");
    // As root; else as root of a user namespace of its own, as
    // scripts/private_net.sh does.
    std::string output;
    for (bool mapRoot : {false, true}) {
      base::ProcessOptions o;
      o.argv = {"unshare", "--pid", "--fork", "--mount", "--mount-proc", self, filter};
      if (mapRoot) o.argv.insert(o.argv.begin() + 1, "--map-root-user");
      o.output = base::OutputMode::CaptureMerged;
      o.timeLimit = std::chrono::seconds(120);
      base::Result<base::ProcessResult> r = base::runProcess(o);
      output = r.value.output;
      if (output.rfind("unshare: ", 0) == 0) continue;  // no namespace to be had this way
      EXPECT_TRUE(r.ok()) << r.err.message() << "\n" << output;
      EXPECT_NE(output.find("[  PASSED  ] 1 test."), std::string::npos) << output;
      return;
    }
    FAIL() << "no PID namespace could be made (run as root, or with user namespaces): " << output;
  }

  ASSERT_EQ(base::currentProcessId(), 1) << "not the first process of a PID namespace";
  using testsupport::SpawnedChild;
  // A child under the PID that `ended` held: the kernel gives the next PID
  // after the one written.
  auto underThePidOf = [](SpawnedChild& ended) {
    const pid_t pid = ended.pid();
    const std::optional<uint64_t> started = base::processStartTime(pid);
    ended.kill();
    // Start times count in ticks of 10 ms: a process that followed its
    // predecessor under one PID sooner could not be told from it.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::ofstream("/proc/sys/kernel/ns_last_pid") << pid - 1;
    auto next = std::make_unique<SpawnedChild>(testsupport::childCommand("sleep"));
    EXPECT_EQ(next->pid(), pid) << "the PID was not given again";
    EXPECT_NE(base::processStartTime(pid), started);
    return next;
  };
  using testsupport::netstatListener;
  const std::string header = testsupport::kNetstatHeader;

  {
    SCOPED_TRACE("the ended process's listeners were paused as silent");
    FakeAdbServer forward, server;
    forward.setDefaultScript({Step::stall()});
    server.setDefaultScript({Step::stall()});
    ASSERT_FALSE(forward.start());
    ASSERT_FALSE(server.start());
    SpawnedChild first(testsupport::childCommand("sleep"));
    ASSERT_GT(first.pid(), 0);
    tools.setOutput("tasklist", tasklistRow(first.pid()));
    tools.setOutput("netstat", header + netstatListener(forward.port(), first.pid()) + netstatListener(server.port(), first.pid()));
    // Silent twice: the next refresh would not ask them.
    for (int i = 0; i < 2; ++i) (void)FindADBProcessesFast();
    const size_t asked = versionRequests(server);
    std::unique_ptr<SpawnedChild> second = underThePidOf(first);
    ASSERT_EQ(second->pid(), first.pid());
    server.setDefaultScript({});
    std::vector<ADBProcessInfo> found = FindADBProcessesFast().value;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Port, server.port());
    EXPECT_EQ(versionRequests(server), asked + 1);
  }
  {
    SCOPED_TRACE("the ended process's server port was known");
    FakeAdbServer old, fresh;
    ASSERT_FALSE(old.start());
    ASSERT_FALSE(fresh.start());
    SpawnedChild first(testsupport::childCommand("sleep"));
    ASSERT_GT(first.pid(), 0);
    tools.setOutput("tasklist", tasklistRow(first.pid()));
    tools.setOutput("netstat", header + netstatListener(old.port(), first.pid()));
    EXPECT_EQ(FindADBProcessesFast().value.at(0).Port, old.port());
    std::unique_ptr<SpawnedChild> second = underThePidOf(first);
    ASSERT_EQ(second->pid(), first.pid());
    // The old port now belongs to a forward of the new process, listed
    // before its server.
    old.setDefaultScript({Step::stall()});
    tools.setOutput("netstat", header + netstatListener(old.port(), first.pid()) + netstatListener(fresh.port(), first.pid()));
    std::vector<ADBProcessInfo> found = FindADBProcessesFast().value;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].Port, fresh.port());
  }
}

TEST_F(PassTest, FailingTasklistIsAnErrorWithoutAnyLine) {
  tools.setOutput("tasklist", tasklistRow(101));
  tools.setExit("tasklist", 1);
  EXPECT_EQ(FindADBProcessesFast().err.message(), "exit status 1");
  EXPECT_TRUE(log.lines().empty());
}

TEST_F(PassTest, FullPassDisconnectsOnlyCloudPhonesFromEveryServer) {
  FakeAdbServer a, b, broken;
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  ASSERT_FALSE(broken.start());
  a.setDevices({{"8.8.8.8:5555", "device"},
                {"192.168.1.5:5555", "device"},
                {"emulator-5554", "device"},
                {"1.2.3.4:5555", "offline"},
                {"8.8.8.8:abc", "device"}});
  b.setDevices({{"8.8.8.8:5555", "device"}, {"47.1.2.3:7000", "device"}});
  listServers({&a, &b, &broken});
  broken.pushScript({testsupport::Step::send(testsupport::fail("device list broken"))});

  handleCloudPhoneOffline();

  // 8.8.8.8:5555 is listed twice, so two tasks send it to each server.
  std::vector<std::string> want = {"host:disconnect:47.1.2.3:7000", "host:disconnect:8.8.8.8:5555",
                                   "host:disconnect:8.8.8.8:5555"};
  EXPECT_EQ(disconnects(a), want);
  EXPECT_EQ(disconnects(b), want);
  EXPECT_EQ(disconnects(broken), want);

  EXPECT_EQ(log.count("检测到 3 个ADB进程"), 1u);
  EXPECT_EQ(log.count("当前活跃的ADB客户端数量: 3"), 1u);
  EXPECT_EQ(log.count(base::format("端口 %d 获取设备列表失败: command failed: device list broken", broken.port())), 1u);
  EXPECT_EQ(log.count(base::format("端口 %d 连接的设备数量: 4", a.port())), 1u);
  EXPECT_EQ(log.count(base::format("[端口%d] 处理设备: emulator-5554 (状态: online)", a.port())), 1u);
  EXPECT_EQ(log.count(base::format("[端口%d] 发现局域网设备: 192.168.1.5:5555 (跳过断开)", a.port())), 1u);
  EXPECT_EQ(log.count(base::format("[端口%d] 发现云手机设备: 8.8.8.8:abc", a.port())), 1u);
  EXPECT_EQ(log.count("解析端口失败: invalid port number \"abc\""), 1u);
  EXPECT_EQ(log.count("开始并发断开 4 个云手机设备..."), 1u);

  // The summary lines come after the last line of the last task.
  std::vector<std::string> lines = log.lines();
  int done = log.indexOf("✓ 已完成 4 个云手机设备的断开操作");
  ASSERT_GE(done, 0);
  for (size_t i = done + 1; i < lines.size(); ++i) EXPECT_EQ(lines[i].find("断开设备"), std::string::npos) << lines[i];
  EXPECT_EQ(lines.back(), "共处理 4 个云手机设备，跳过 1 个局域网设备");
}

TEST_F(PassTest, OnlyLocalOrUsbDevices) {
  FakeAdbServer a;
  ASSERT_FALSE(a.start());
  listServers({&a});
  a.setDevices({{"192.168.1.5:5555", "device"}, {"R58M123ABC", "device"}});
  handleCloudPhoneOffline();
  EXPECT_EQ(log.lines().back(), "共处理 0 个云手机设备，跳过 1 个局域网设备");
  EXPECT_FALSE(log.containsPrefix("开始并发断开"));

  a.setDevices({{"R58M123ABC", "device"}});
  handleCloudPhoneOffline();
  EXPECT_EQ(log.lines().back(), "未发现任何网络设备");
  EXPECT_TRUE(disconnects(a).empty());
}

TEST_F(PassTest, InitRegistersEveryListedServer) {
  FakeAdbServer a, b;
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  listServers({&a, &b});
  ASSERT_FALSE(initAdbClient());
  EXPECT_EQ(adbClientCount(), 2u);
  EXPECT_EQ(log.count("检测到 2 个ADB进程:"), 1u);
  EXPECT_EQ(log.count(base::format("ADB进程: PID=101, Port=%d, Name=adb.exe", a.port())), 1u);
  EXPECT_EQ(log.count(base::format("✓ 端口 %d 的ADB客户端创建成功", b.port())), 1u);
}

TEST_F(PassTest, InitWithoutAnyServerFails) {
  tools.setOutput("tasklist", "INFO: No tasks are running which match the specified criteria.\r\n");
  // Only meaningful when nothing answers on the default port here.
  ASSERT_FALSE(gadbplusm::NewClient().ok()) << "an adb server runs on 127.0.0.1:5037: run the tests in a network namespace of their own (scripts/private_net.sh)";
  base::Error err = initAdbClient();
  EXPECT_EQ(err.message().rfind("创建默认ADB客户端失败: adb transport: ", 0), 0u) << err.message();
  EXPECT_EQ(log.count("未检测到ADB进程，创建默认客户端(端口5037)"), 1u);
}

TEST_F(PassTest, CloseExistingProcessesEndsTheOthersOnly) {
  int self = base::currentProcessId();
  tools.setOutput("tasklist",
                  "\"Image Name\",\"PID\",\"Session Name\",\"Session#\",\"Mem Usage\"\r\n" +
                      tasklistRow(4242, "pmguard.exe") + tasklistRow(self, "pmguard.exe") +
                      tasklistRow(4343, "pmguard.exe"));
  closeExistingProcesses();
  EXPECT_EQ(tools.calls(),
            "tasklist\t/FI\tIMAGENAME eq pmguard.exe\t/FO\tCSV\n"
            "taskkill\t/PID\t4242\t/F\ntaskkill\t/PID\t4343\t/F\n");
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"发现同名进程 PID: 4242，正在关闭...", "✓ 成功关闭进程 4242",
                                                   "发现同名进程 PID: 4343，正在关闭...", "✓ 成功关闭进程 4343",
                                                   "共关闭了 2 个同名进程"}));
}

TEST_F(PassTest, CloseExistingProcessesReportsFailures) {
  tools.setOutput("tasklist", tasklistRow(4242, "pmguard.exe"));
  tools.setExit("taskkill", 128);
  closeExistingProcesses();
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"发现同名进程 PID: 4242，正在关闭...",
                                                   "关闭进程 4242 失败: exit status 128"}));
  tools.setExit("tasklist", 1);
  closeExistingProcesses();
  EXPECT_EQ(log.lines().back(), "查找进程时出错: exit status 1");
}

}  // namespace
}  // namespace guard
