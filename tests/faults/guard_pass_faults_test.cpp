// Whole disconnect passes against adb servers that misbehave: one that
// accepts and never answers, one that closes in the middle of a reply, one
// that sends garbage, one with 1,000 devices, one killed while the pass
// talks to it, and one that comes back on another port. In every case the
// pass must end, and exactly the cloud phones must be disconnected.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <thread>

#include "base/format.h"
#include "base/handle_traits_posix.h"
#include "guard/disconnect.h"
#include "guard/gadbplusm/transport.h"
#include "guard/registry.h"
#include "testing/fake_adb_server.h"
#include "testing/fake_tools.h"
#include "testing/log_capture.h"

namespace guard {
namespace {

using testsupport::block;
using testsupport::FakeAdbServer;
using testsupport::FakeDevice;
using testsupport::okay;
using testsupport::Script;
using testsupport::Step;
using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

class PassFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients.clear();
  }
  void TearDown() override {
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients.clear();
  }

  // Runs one pass of servers that answer, close or talk nonsense but never
  // go silent: no read of it may have waited for the read bound, which
  // shows as a "timed out" error in a failure line. (A pass that hangs
  // outright is ended by the test's time limit.)
  void runPass() {
    handleCloudPhoneOffline();
    for (const std::string& line : log->lines())
      EXPECT_EQ(line.find("timed out"), std::string::npos) << line;
  }

  // The disconnect requests a server received, sorted.
  static std::vector<std::string> disconnects(const FakeAdbServer& s) {
    std::vector<std::string> out;
    for (const std::string& r : s.requests())
      if (r.rfind("host:disconnect:", 0) == 0) out.push_back(r);
    std::sort(out.begin(), out.end());
    return out;
  }

  std::string lineWithPrefix(const std::string& prefix) const {
    for (const std::string& l : log->lines())
      if (l.rfind(prefix, 0) == 0) return l;
    return "";
  }

  // A fresh capture for each case of a table, so that lines of an earlier
  // case (perhaps of a server that had the same port) cannot match.
  void freshLog() {
    log.reset();
    log = std::make_unique<testsupport::LogCapture>();
  }

  testsupport::FakeTools tools;
  std::unique_ptr<testsupport::LogCapture> log = std::make_unique<testsupport::LogCapture>();
};

const std::vector<FakeDevice> kGoodDevices = {
    {"8.8.8.8:5555", "device"}, {"192.168.1.5:5555", "device"}, {"R58M123ABC", "device"}};
const std::vector<std::string> kGoodDisconnect = {"host:disconnect:8.8.8.8:5555"};

// One read bound: the only test that waits for the adb client's read
// time-out, shortened through its seam from the real 10 s.
TEST_F(PassFaultTest, ServerThatAcceptsAndNeverAnswersCostsOneReadBound) {
  const milliseconds bound(2000);
  gadbplusm::setExchangeReadBoundForTesting(bound);
  struct RestoreBound {
    ~RestoreBound() { gadbplusm::setExchangeReadBoundForTesting(gadbplusm::kExchangeReadTimeout); }
  } restore;
  FakeAdbServer good, silent;
  ASSERT_FALSE(good.start());
  ASSERT_FALSE(silent.start());
  good.setDevices(kGoodDevices);
  silent.setDevices({{"47.1.1.1:5555", "device"}});
  silent.pushScript({Step::stall()});
  tools.listAdbServers({good.port(), silent.port()});

  // The one wall-clock check: the pass ends after one read bound, with
  // room for a slow machine but far below a second bound.
  auto start = steady_clock::now();
  handleCloudPhoneOffline();
  auto took = steady_clock::now() - start;
  EXPECT_LT(took, 2 * bound)
      << std::chrono::duration_cast<milliseconds>(took).count() << " ms";

  std::string failure = lineWithPrefix(base::format("端口 %d 获取设备列表失败: ", silent.port()));
  EXPECT_NE(failure.find("timed out"), std::string::npos) << failure;
  // The silent server's phone was never listed, so it is not touched; the
  // good server's phone is asked of both servers.
  EXPECT_EQ(disconnects(good), kGoodDisconnect);
  EXPECT_EQ(disconnects(silent), kGoodDisconnect);
  EXPECT_EQ(log->lines().back(), "共处理 1 个云手机设备，跳过 1 个局域网设备");
}

// Replies cut short at every layer of the framing. The phone in the part
// that did arrive must not be acted on.
TEST_F(PassFaultTest, ServerThatClosesMidReply) {
  const std::string list = "47.2.2.2:5555\tdevice\n47.3.3.3:5555\tdevice\n";
  const std::vector<std::pair<std::string, Script>> cases = {
      {"before the status", {Step::close()}},
      {"inside the status", {Step::send("OK"), Step::close()}},
      {"inside the length", {Step::send("OKAY00"), Step::close()}},
      {"inside the list", {Step::send("OKAY" + block(list).substr(0, 30)), Step::close()}},
      {"inside a failure", {Step::send("FAIL0020device still"), Step::close()}},
  };
  for (const auto& [where, script] : cases) {
    SCOPED_TRACE(where);
    freshLog();
    FakeAdbServer good, cut;
    ASSERT_FALSE(good.start());
    ASSERT_FALSE(cut.start());
    good.setDevices(kGoodDevices);
    cut.pushScript(script);
    tools.listAdbServers({good.port(), cut.port()});

    runPass();

    EXPECT_NE(lineWithPrefix(base::format("端口 %d 获取设备列表失败: ", cut.port())), "");
    EXPECT_EQ(disconnects(good), kGoodDisconnect);
    EXPECT_EQ(disconnects(cut), kGoodDisconnect);
    EXPECT_EQ(log->lines().back(), "共处理 1 个云手机设备，跳过 1 个局域网设备");
  }
}

// A server that lists fine but drops the connection on the disconnect
// request: reported for that server, the other server is still asked.
TEST_F(PassFaultTest, ServerThatClosesDuringTheDisconnect) {
  FakeAdbServer lister, cut;
  ASSERT_FALSE(lister.start());
  ASSERT_FALSE(cut.start());
  lister.setDevices({{"8.8.8.8:5555", "device"}});
  cut.pushScript({Step::send(okay(""))});                    // its device list
  cut.pushScript({Step::send("OKAY001"), Step::close()});    // the disconnect
  tools.listAdbServers({lister.port(), cut.port()});

  runPass();

  EXPECT_EQ(disconnects(lister), kGoodDisconnect);
  EXPECT_EQ(disconnects(cut), kGoodDisconnect);
  EXPECT_EQ(log->count(base::format("✓ 从端口 %d 成功断开设备 8.8.8.8:5555", lister.port())), 1u);
  EXPECT_NE(lineWithPrefix(base::format("从端口 %d 断开设备 8.8.8.8:5555 失败: ", cut.port())), "");
  EXPECT_EQ(log->lines().back(), "共处理 1 个云手机设备，跳过 0 个局域网设备");
}

std::string randomBytes(size_t n, unsigned seed) {
  std::mt19937 gen(seed);
  std::string out(n, '\0');
  for (char& c : out) c = static_cast<char>(gen() & 0xff);
  return out;
}

// Bytes that are not the adb protocol, and a list whose lines are nonsense.
TEST_F(PassFaultTest, ServerThatSendsGarbage) {
  const std::string nonsenseList = std::string("\x01\x02\x03\tdevice\n", 10) + "no-tab-at-all\n\n\t\t\n" +
                                   "8.8.4.4:5555\n" + "::::\tdevice\n" + std::string(300, 'x') + "\tdevice\n" +
                                   randomBytes(200, 7);
  struct Case {
    std::string what, bytes;
    int localDevices;  // "::::" counts as a local-network serial
  };
  const std::vector<Case> cases = {
      {"an http reply", "HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n", 1},
      {"a length that is not hex", "OKAYzzzzdevice", 1},
      {"a length longer than the data", "OKAYffff" + std::string(100, 'a'), 1},
      {"random bytes", randomBytes(4096, 1), 1},
      {"a nonsense list", okay(nonsenseList), 2},
  };
  for (const auto& [what, bytes, localDevices] : cases) {
    SCOPED_TRACE(what);
    freshLog();
    FakeAdbServer good, noisy;
    ASSERT_FALSE(good.start());
    ASSERT_FALSE(noisy.start());
    good.setDevices(kGoodDevices);
    noisy.pushScript({Step::send(bytes), Step::close()});
    tools.listAdbServers({good.port(), noisy.port()});

    runPass();

    EXPECT_EQ(disconnects(good), kGoodDisconnect);
    EXPECT_EQ(disconnects(noisy), kGoodDisconnect);
    EXPECT_EQ(log->lines().back(), base::format("共处理 1 个云手机设备，跳过 %d 个局域网设备", localDevices));
  }
}

// 400 cloud phones, 400 local-network devices and 200 USB devices on one
// server: 1,000 state requests and 400 simultaneous disconnect tasks.
TEST_F(PassFaultTest, ServerWithAThousandDevices) {
  FakeAdbServer crowded, empty;
  ASSERT_FALSE(crowded.start());
  ASSERT_FALSE(empty.start());
  std::vector<FakeDevice> devices;
  std::vector<std::string> want;
  for (int i = 0; i < 1000; ++i) {
    std::string serial;
    if (i % 5 < 2) {
      serial = base::format("47.%d.%d.9:%d", i / 250, i % 250, 5555 + i % 3);
      want.push_back("host:disconnect:" + serial);
    } else if (i % 5 < 4) {
      serial = base::format("10.0.%d.%d:5555", i / 250, i % 250);
    } else {
      serial = base::format("USB%04d", i);
    }
    devices.push_back({serial, "device"});
  }
  std::sort(want.begin(), want.end());
  crowded.setDevices(devices);
  tools.listAdbServers({crowded.port(), empty.port()});

  runPass();

  EXPECT_EQ(disconnects(crowded), want);
  EXPECT_EQ(disconnects(empty), want);
  EXPECT_EQ(log->count(base::format("端口 %d 连接的设备数量: 1000", crowded.port())), 1u);
  EXPECT_EQ(log->count("开始并发断开 400 个云手机设备..."), 1u);
  EXPECT_EQ(log->count(base::format("✓ 从端口 %d 成功断开设备 47.0.0.9:5555", crowded.port())), 1u);
  EXPECT_EQ(log->lines().back(), "共处理 400 个云手机设备，跳过 400 个局域网设备");
}

// An adb server in a child process that is killed with SIGKILL while the
// pass is reading its device list. The child is forked before this test
// starts any thread of its own, runs a fake server that answers half a
// list and then stalls, and tells the parent its port and when the request
// arrived through a pipe.
class KilledServer {
 public:
  KilledServer() {
    int fds[2];
    if (::pipe(fds) != 0) return;
    base::ScopedFd readEnd(fds[0]), writeEnd(fds[1]);
    pid_ = ::fork();
    if (pid_ == 0) {
      (void)readEnd.close();
      serveInChild(writeEnd.get());
      ::_exit(0);
    }
    fd_ = std::move(readEnd);
    std::string port = readLine(seconds(10));
    port_ = port.empty() ? 0 : std::stoi(port);
  }
  ~KilledServer() { kill(); }
  int port() const { return port_; }
  // Waits (bounded) until the child has read a request.
  bool waitForRequest() { return readLine(seconds(10)) == "request"; }
  void kill() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }

 private:
  static void serveInChild(int fd) {
    FakeAdbServer server;
    if (server.start()) ::_exit(1);
    const std::string list = "47.5.5.5:5555\tdevice\n47.6.6.6:5555\tdevice\n";
    server.pushScript({Step::send("OKAY" + block(list).substr(0, 20)), Step::stall()});
    std::string line = std::to_string(server.port()) + "\n";
    (void)!::write(fd, line.data(), line.size());
    while (server.requests().empty()) std::this_thread::sleep_for(milliseconds(2));
    (void)!::write(fd, "request\n", 8);
    for (;;) ::pause();
  }
  std::string readLine(steady_clock::duration bound) {
    std::string line;
    auto deadline = steady_clock::now() + bound;
    char c;
    while (steady_clock::now() < deadline) {
      pollfd p{fd_.get(), POLLIN, 0};
      if (::poll(&p, 1, 100) <= 0) continue;
      if (::read(fd_.get(), &c, 1) != 1) break;
      if (c == '\n') return line;
      line += c;
    }
    return "";
  }
  pid_t pid_ = -1;
  base::ScopedFd fd_;
  int port_ = 0;
};

TEST_F(PassFaultTest, ServerKilledDuringAPass) {
  KilledServer victim;
  ASSERT_GT(victim.port(), 0);
  FakeAdbServer good;
  ASSERT_FALSE(good.start());
  good.setDevices(kGoodDevices);
  tools.listAdbServers({good.port(), victim.port()});

  std::thread pass([this] { runPass(); });
  bool requested = victim.waitForRequest();
  victim.kill();
  pass.join();
  ASSERT_TRUE(requested);

  EXPECT_NE(lineWithPrefix(base::format("端口 %d 获取设备列表失败: ", victim.port())), "");
  EXPECT_NE(lineWithPrefix(base::format("从端口 %d 断开设备 8.8.8.8:5555 失败: ", victim.port())), "");
  EXPECT_EQ(disconnects(good), kGoodDisconnect);
  EXPECT_EQ(log->lines().back(), "共处理 1 个云手机设备，跳过 1 个局域网设备");

  // The next pass no longer finds the process and drops its client.
  tools.listAdbServers({good.port()});
  good.setDevices(kGoodDevices);
  runPass();
  EXPECT_EQ(log->count(base::format("移除端口 %d 的ADB客户端（进程已不存在）", victim.port())), 1u);
  EXPECT_EQ(disconnects(good), (std::vector<std::string>{kGoodDisconnect[0], kGoodDisconnect[0]}));
}

// The adb process comes back listening on another port between two
// refreshes: the next refresh adds the new port before it drops the old
// one, and the pass speaks only to the new server.
TEST_F(PassFaultTest, ServerRestartsOnAnotherPortBetweenRefreshes) {
  auto first = std::make_unique<FakeAdbServer>();
  ASSERT_FALSE(first->start());
  first->setDevices({{"8.8.8.8:5555", "device"}});
  int oldPort = first->port();
  tools.listAdbServers({oldPort});
  updateADBClients(FindADBProcessesFast().value);  // a refresh tick
  runPass();
  EXPECT_EQ(disconnects(*first), kGoodDisconnect);

  // The new server starts while the old one still holds its port, so the
  // system cannot hand that port out again: it surely comes back elsewhere.
  FakeAdbServer second;
  ASSERT_FALSE(second.start());
  ASSERT_NE(second.port(), oldPort);
  first.reset();  // the old server ends
  second.setDevices({{"9.9.9.9:5555", "device"}, {"10.1.1.1:5555", "device"}});
  tools.listAdbServers({second.port()});
  updateADBClients(FindADBProcessesFast().value);

  int added = log->indexOf(base::format("✓ 新增端口 %d 的ADB客户端", second.port()));
  int removed = log->indexOf(base::format("移除端口 %d 的ADB客户端（进程已不存在）", oldPort));
  ASSERT_GE(added, 0);
  EXPECT_GT(removed, added);

  runPass();
  EXPECT_EQ(disconnects(second), (std::vector<std::string>{"host:disconnect:9.9.9.9:5555"}));
  EXPECT_EQ(log->count("当前活跃的ADB客户端数量: 1"), 2u);
  EXPECT_FALSE(log->containsPrefix(base::format("从端口 %d", oldPort)));
  EXPECT_EQ(log->lines().back(), "共处理 1 个云手机设备，跳过 1 个局域网设备");
}

}  // namespace
}  // namespace guard
