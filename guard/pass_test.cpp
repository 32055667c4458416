// Whole disconnect passes and start-up registration against fake adb
// servers, with fake tasklist/netstat/taskkill first on PATH.
#include <gtest/gtest.h>

#include <algorithm>

#include "base/format.h"
#include "base/process.h"
#include "guard/disconnect.h"
#include "guard/discovery.h"
#include "guard/registry.h"
#include "guard/server_port.h"
#include "testing/fake_adb_server.h"
#include "testing/fake_tools.h"
#include "testing/log_capture.h"

namespace guard {
namespace {

using testsupport::FakeAdbServer;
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
  std::vector<ADBProcessInfo> found = FindADBProcessesFast();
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
  std::vector<ADBProcessInfo> found = FindADBProcessesFast();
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

TEST_F(PassTest, FailingTasklistIsAnEmptyListWithoutAnyLine) {
  tools.setOutput("tasklist", tasklistRow(101));
  tools.setExit("tasklist", 1);
  EXPECT_TRUE(FindADBProcessesFast().empty());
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
