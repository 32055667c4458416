/*
 * Runs eight threads against one fake adb server through a single shared client and checks that
 * replies are not mixed up between calls. Each round lists the devices, asks the first one's state
 * and tries a disconnect that must be refused. The threads only count mismatches; that count, the
 * server's request total and the captured trace are judged after the join.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "guard/gadbplusm/client.h"
#include "guard/gadbplusm/gadbplusmd.h"
#include "testing/fake_adb_server.h"
#include "testing/log_capture.h"

namespace gadbplusm {
namespace {

// Many threads share one Client, each call on its own connection, with the
// trace switched on so the shared log stream is exercised as well.
TEST(ConcurrencyTest, ManyThreadsShareOneClient) {
  testsupport::FakeAdbServer server;
  ASSERT_FALSE(server.start());
  server.setDevices({{"8.8.8.8:5555", "device"}, {"9.9.9.9:5555", "device"},
                     {"emulator-5554", "offline"}});
  base::Result<Client> c = NewClientWith("127.0.0.1", server.port());
  ASSERT_TRUE(c.ok()) << c.err.message();
  const Client client = c.value;

  testsupport::LogCapture log;
  debugFlag = true;

  constexpr int kThreads = 8, kRounds = 10;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&, i] {
      for (int r = 0; r < kRounds; ++r) {
        base::Result<std::vector<Device>> list = client.DeviceList();
        // Two of the three devices are expected, because the offline one is left out.
        if (!list.ok() || list.value.size() != 2) ++failures;
        // The first device's word "device" must come back as "online"; the empty check keeps a
        // failed listing from being indexed.
        if (!list.value.empty() && list.value[0].State().value != "online") ++failures;
        // Nobody holds 10.0.0.x, so the table never changes.
        base::Error err = client.Disconnect("10.0.0." + std::to_string(i), 5555);
        if (err.message() != "command failed: no such device '10.0.0." + std::to_string(i) +
                                 ":5555'") {
          ++failures;
        }
      }
    });
  }
  for (std::thread& t : threads) t.join();
  debugFlag = false;

  EXPECT_EQ(failures.load(), 0);
  // Three requests a round make 8 * 10 * 3 = 240; the one connection more belongs to creating the
  // client, before the threads start.
  EXPECT_EQ(server.requests().size(), static_cast<size_t>(kThreads * kRounds * 3));
  EXPECT_TRUE(server.waitForConnections(1 + kThreads * kRounds * 3));
  for (const std::string& line : log.written()) {
    EXPECT_EQ(line.rfind("[DEBUG] [gadbplus] ", 0), 0u) << line;
    EXPECT_EQ(line.back(), '\n');
  }
}

}  // namespace
}  // namespace gadbplusm
