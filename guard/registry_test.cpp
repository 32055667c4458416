#include "guard/registry.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "testing/fake_adb_server.h"
#include "testing/log_capture.h"

namespace guard {
namespace {

using testsupport::FakeAdbServer;

ADBProcessInfo adb(int pid, int port) { return {pid, port, "adb.exe"}; }

class RegistryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients.clear();
  }
  std::vector<int> ports() {
    std::shared_lock<std::shared_mutex> lock(clientMutex);
    std::vector<int> out;
    for (const auto& [port, client] : adbClients) {
      EXPECT_EQ(client.host, "127.0.0.1");
      EXPECT_EQ(client.port, port);
      out.push_back(port);
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  testsupport::LogCapture log;
};

TEST_F(RegistryTest, ServersAppearMoveAndVanish) {
  FakeAdbServer a, b, c;
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  ASSERT_FALSE(c.start());

  updateADBClients({adb(1, a.port()), adb(2, 0), adb(3, b.port())});
  EXPECT_EQ(ports(), (std::vector<int>{std::min(a.port(), b.port()), std::max(a.port(), b.port())}));
  EXPECT_EQ(log.count(base::format("✓ 新增端口 %d 的ADB客户端", a.port())), 1u);
  // Creating a client only tests the connection; nothing is sent.
  EXPECT_TRUE(a.requests().empty());

  // The server on a moves to c: the addition is logged before the removal.
  updateADBClients({adb(1, c.port()), adb(3, b.port())});
  int added = log.indexOf(base::format("✓ 新增端口 %d 的ADB客户端", c.port()));
  int removed = log.indexOf(base::format("移除端口 %d 的ADB客户端（进程已不存在）", a.port()));
  ASSERT_GE(added, 0);
  EXPECT_GT(removed, added);
  // An entry that stays is not created again.
  EXPECT_EQ(log.count(base::format("✓ 新增端口 %d 的ADB客户端", b.port())), 1u);

  updateADBClients({});
  EXPECT_TRUE(ports().empty());
}

TEST_F(RegistryTest, DefaultPortIsNeverRemoved) {
  {
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients[gadbplusm::kDefaultAdbPort] = gadbplusm::Client{"127.0.0.1", gadbplusm::kDefaultAdbPort};
  }
  updateADBClients({});
  EXPECT_EQ(ports(), (std::vector<int>{gadbplusm::kDefaultAdbPort}));
  EXPECT_FALSE(log.containsPrefix("移除端口"));
}

TEST_F(RegistryTest, RefusedServerIsLoggedAndRetriedLater) {
  // A port where nothing listens, held until the server takes it over.
  auto reserved = base::tcpReserve("127.0.0.1");
  ASSERT_TRUE(reserved.ok()) << reserved.err.message();
  const int port = reserved.value.port();
  updateADBClients({adb(7, port)});
  EXPECT_TRUE(ports().empty());
  EXPECT_TRUE(log.containsPrefix(base::format("创建端口 %d 的ADB客户端失败: adb transport: ", port)));

  // Same port, now answering: the next refresh registers it.
  (void)reserved.value.close();
  FakeAdbServer s;
  ASSERT_FALSE(s.start(port));
  updateADBClients({adb(7, port)});
  EXPECT_EQ(ports(), (std::vector<int>{port}));
}

TEST_F(RegistryTest, WalkSkipsEntriesRemovedBeforeTheyAreReached) {
  FakeAdbServer a, b;
  ASSERT_FALSE(a.start());
  ASSERT_FALSE(b.start());
  updateADBClients({adb(1, a.port()), adb(2, b.port())});
  std::vector<int> visited;
  forEachAdbClient([&](int port, const gadbplusm::Client&) {
    visited.push_back(port);
    // A refresh runs while the first entry is processed (the walk holds no
    // lock now) and drops every entry.
    if (visited.size() == 1) updateADBClients({});
  });
  EXPECT_EQ(visited.size(), 1u);
}

TEST_F(RegistryTest, RefreshLoopRunsOncePerTickUntilStopped) {
  Ticker ticker(std::chrono::milliseconds(1));
  int runs = 0;
  FakeAdbServer a;
  ASSERT_FALSE(a.start());
  runRegistryRefresh(ticker, [&](const std::atomic<bool>*) -> base::Result<std::vector<ADBProcessInfo>> {
    if (++runs == 3) ticker.stop();
    return {{adb(1, a.port())}, {}};
  });
  EXPECT_EQ(runs, 3);
  EXPECT_EQ(log.count("定时检测到 1 个ADB进程"), 3u);
  EXPECT_EQ(ports(), (std::vector<int>{a.port()}));
}

}  // namespace
}  // namespace guard
