/*
 * Checks which serials count as cloud phones, and what disconnecting one sends and logs. The
 * classification runs on a plain table. The disconnect tests register two fake adb servers in the
 * global client map, then check the requests each server received and the captured log lines.
 */
#include "guard/disconnect.h"

#include <gtest/gtest.h>

#include "base/format.h"
#include "guard/registry.h"
#include "testing/fake_adb_server.h"
#include "testing/log_capture.h"

namespace guard {
namespace {

using testsupport::FakeAdbServer;

TEST(IsCloudPhone, RulesInOrder) {
  // The 172 rows sit on both sides of the private range, 15 and 32 outside, 16 and 31 inside; the
  // rows with letters pin down that the parts and the port need not be numbers.
  struct Case {
    const char* serial;
    bool cloud;
  } cases[] = {
      {"8.8.8.8:555", true},
      {"172.32.0.1:555", true},
      {"172.15.0.1:555", true},
      {"172.x.0.1:555", true},
      {"169.254.1.1:555", true},
      {"100.64.0.1:555", true},
      {"0.0.0.0:555", true},
      {"8.8.8.8:abc", true},
      {"a.b.c.d:555", true},
      {"192.168.1.5:555", false},
      {"10.0.0.2:555", false},
      {"127.0.0.1:555", false},
      {"172.16.0.1:555", false},
      {"172.31.255.255:555", false},
      {"1.2.3:555", false},
      {"1.2.3.4.5:555", false},
      {"[::1]:555", false},
      {"fe80::1:555", false},
      {"emulator-5554", false},
      {"R58M123ABC", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isCloudPhone(c.serial), c.cloud) << c.serial;
}

class DeviceOfflineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(a.start());
    ASSERT_FALSE(b.start());
    // The map is global, so clients left by an earlier test are cleared under the exclusive lock.
    // The servers must have started first, because their ports serve as the keys.
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients.clear();
    adbClients[a.port()] = gadbplusm::Client{"127.0.0.1", a.port()};
    adbClients[b.port()] = gadbplusm::Client{"127.0.0.1", b.port()};
  }
  FakeAdbServer a, b;
  testsupport::LogCapture log;
};

TEST_F(DeviceOfflineTest, AsksEveryServerAndLogsEachOutcome) {
  // Only one server lists the phone, so the same request succeeds there and fails on the other,
  // which covers both outcomes in one call.
  a.setDevices({{"8.8.8.8:5555", "device"}});
  deviceOffline("8.8.8.8:5555");
  EXPECT_EQ(a.requests(), (std::vector<std::string>{"host:disconnect:8.8.8.8:5555"}));
  EXPECT_EQ(b.requests(), (std::vector<std::string>{"host:disconnect:8.8.8.8:5555"}));
  EXPECT_EQ(log.count(base::format("尝试从端口 %d 断开设备 8.8.8.8:5555", a.port())), 1u);
  EXPECT_EQ(log.count(base::format("✓ 从端口 %d 成功断开设备 8.8.8.8:5555", a.port())), 1u);
  EXPECT_EQ(log.count(base::format("从端口 %d 断开设备 8.8.8.8:5555 失败: command failed: no such device "
                                   "'8.8.8.8:5555'",
                                   b.port())),
            1u);
  EXPECT_EQ(log.lines().front(), "正在断开云手机设备: 8.8.8.8:5555");
}

TEST_F(DeviceOfflineTest, UnparsablePortSendsNothing) {
  deviceOffline("8.8.8.8:abc");
  EXPECT_TRUE(a.requests().empty());
  EXPECT_TRUE(b.requests().empty());
  // Comparing the whole log also shows that no attempt line was written for either server.
  EXPECT_EQ(log.lines(), (std::vector<std::string>{"正在断开云手机设备: 8.8.8.8:abc",
                                                   "解析端口失败: invalid port number \"abc\""}));
}

}  // namespace
}  // namespace guard
