// The application's port flapping: a real listener on a loopback port that
// opens and closes in step with the heartbeat's simulated clock, probed by
// the real isPortIdle, with every confirmed idle cycle running a real
// disconnect pass against a fake adb server. The loop must run a pass for
// every confirmed idle cycle and only for those, never end while the port
// keeps coming back, and end after three idle cycles once it stays away.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>

#include "base/format.h"
#include "guard/disconnect.h"
#include "guard/heartbeat.h"
#include "guard/registry.h"
#include "testing/fake_adb_server.h"
#include "testing/fake_tools.h"
#include "testing/log_capture.h"

namespace guard {
namespace {

using testsupport::FakeAdbServer;
using std::chrono::milliseconds;

// A port that opens and closes on demand and stays this test's while it is
// closed: a bound socket that never listens holds it (a connect is refused,
// as when the application is gone), and a second socket on the same port
// listens while it is open. Both share the port through SO_REUSEPORT, which
// no other socket here asks for, so the system hands it to nobody else; a
// port given up and bound again could meanwhile go to another test.
class FlappingPort {
 public:
  FlappingPort() {
    sockaddr_in addr = loopback(0);
    socklen_t len = sizeof addr;
    holder_ = sharedSocket();
    if (holder_ >= 0 && ::bind(holder_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(holder_, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
      port_ = ntohs(addr.sin_port);
    }
  }
  ~FlappingPort() {
    (void)set(false);
    if (holder_ >= 0) ::close(holder_);
  }
  FlappingPort(const FlappingPort&) = delete;
  FlappingPort& operator=(const FlappingPort&) = delete;

  int port() const { return port_; }
  bool set(bool open) {
    if (open == (listener_ >= 0)) return true;
    if (!open) {
      // The pending connections of the probes are refused with it.
      ::close(listener_);
      listener_ = -1;
      return true;
    }
    int fd = sharedSocket();
    sockaddr_in addr = loopback(port_);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0) {
      if (fd >= 0) ::close(fd);
      return false;
    }
    listener_ = fd;
    return true;
  }

 private:
  static int sharedSocket() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1;
    if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &one, sizeof one) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }
  static sockaddr_in loopback(int port) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    return addr;
  }

  int holder_ = -1;
  int listener_ = -1;
  int port_ = 0;
};

struct FlapCase {
  const char* name;
  // Whether the port is open at probe `probe` (0 to 2) of cycle `cycle`.
  std::function<bool(int cycle, int probe)> open;
  int flapCycles;    // after these the port stays closed
  int cycles;        // all cycles until the loop ends
  int passes;        // confirmed idle cycles, flapping and final together
  int runningAgain;  // "检测到程序正在运行" lines
};

TEST(HeartbeatFaultTest, PortFlappingEveryCycle) {
  const std::vector<FlapCase> cases = {
      // The last flapping cycle is closed already: two more end the loop.
      {"open and closed cycles alternate", [](int c, int) { return c % 2 == 0; }, 20, 22, 10 + 2, 9},
      {"two closed cycles, then open", [](int c, int) { return c % 3 == 2; }, 21, 24, 14 + 3, 7},
      {"back at the second probe", [](int, int p) { return p == 1; }, 20, 23, 3, 0},
      {"back at the third probe", [](int, int p) { return p == 2; }, 20, 23, 3, 0},
  };
  testsupport::FakeTools tools;
  FakeAdbServer adb;
  ASSERT_FALSE(adb.start());
  tools.listAdbServers({adb.port()});

  for (const FlapCase& fc : cases) {
    SCOPED_TRACE(fc.name);
    testsupport::LogCapture log;
    {
      std::unique_lock<std::shared_mutex> lock(clientMutex);
      adbClients.clear();
    }
    size_t disconnectsBefore = 0;
    for (const std::string& r : adb.requests()) disconnectsBefore += r.rfind("host:disconnect:", 0) == 0;

    FlappingPort port;
    ASSERT_GT(port.port(), 0);
    int cycle = 0, probe = 0, passes = 0;
    milliseconds simulated{0};
    auto place = [&] {
      bool open = cycle < fc.flapCycles && fc.open(cycle, probe);
      ASSERT_TRUE(port.set(open)) << "cycle " << cycle;
    };
    place();
    HeartbeatHooks hooks{
        [&] { return isPortIdle(port.port()); },
        [&] {
          ++passes;
          adb.setDevices({{"8.8.8.8:5555", "device"}, {"192.168.1.5:5555", "device"}});
          handleCloudPhoneOffline();
        },
        [&](milliseconds d) {
          simulated += d;
          if (d == milliseconds(kCheckIntervalMs)) {
            ++cycle;
            probe = 0;
          } else {
            ++probe;
          }
          place();
        },
    };
    runHeartbeat(hooks);

    const int cycles = fc.cycles;
    EXPECT_EQ(cycle + 1, cycles);
    EXPECT_EQ(passes, fc.passes);
    size_t disconnects = 0;
    for (const std::string& r : adb.requests()) disconnects += r.rfind("host:disconnect:", 0) == 0;
    EXPECT_EQ(disconnects - disconnectsBefore, static_cast<size_t>(fc.passes));
    EXPECT_EQ(log.count("检测到程序正在运行 (端口6887被占用)"), static_cast<size_t>(fc.runningAgain));
    EXPECT_EQ(log.count("共处理 1 个云手机设备，跳过 1 个局域网设备"), static_cast<size_t>(fc.passes));
    EXPECT_EQ(log.lines().back(), "监控程序已退出");
    // No cycle waits longer than its pause and two probe gaps.
    EXPECT_LE(simulated, (cycles - 1) * milliseconds(kCheckIntervalMs) + cycles * milliseconds(200));
  }
  std::unique_lock<std::shared_mutex> lock(clientMutex);
  adbClients.clear();
}

}  // namespace
}  // namespace guard
