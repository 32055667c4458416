// The client against a real adb server (Debian's adb) on a loopback port,
// and a stand-in network device that the server attaches with "adb connect".
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "base/tcp.h"
#include "guard/gadbplusm/client.h"
#include "guard/gadbplusm/gadbplusmd.h"
#include "guard/log_stream.h"
#include "testing/environment.h"
#include "testing/scratch_dir.h"

namespace gadbplusm {
namespace {

using std::chrono::milliseconds;

// The device side of the adb transport handshake: a 24-byte little-endian
// header (command, arg0, arg1, data length, data byte sum, command ^ ~0),
// then the data. The server opens with CNXN; answering CNXN at once with a
// "device::" banner, without asking for AUTH or TLS, makes it list the
// device as "device".
class StandInDevice {
 public:
  static constexpr uint32_t kCnxn = 0x4e584e43;  // "CNXN"

  base::Error start() {
    auto l = base::tcpListen("127.0.0.1", 0);
    if (l.err) return l.err;
    listener_ = std::move(l.value);
    port_ = listener_.port();
    thread_ = std::thread([this] { serve(); });
    return {};
  }
  ~StandInDevice() {
    if (!thread_.joinable()) return;
    if (!accepted_) (void)base::tcpConnect("127.0.0.1", port_, milliseconds(2000));
    thread_.join();
  }
  int port() const { return port_; }
  std::string hostBanner() const {
    std::lock_guard<std::mutex> lock(mu_);
    return hostBanner_;
  }

 private:
  static uint32_t le32(const std::string& b, size_t at) {
    return uint32_t(uint8_t(b[at])) | uint32_t(uint8_t(b[at + 1])) << 8 |
           uint32_t(uint8_t(b[at + 2])) << 16 | uint32_t(uint8_t(b[at + 3])) << 24;
  }
  static void put32(std::string& b, uint32_t v) {
    for (int i = 0; i < 4; ++i) b.push_back(char((v >> (8 * i)) & 0xff));
  }
  static std::string message(uint32_t cmd, uint32_t arg0, uint32_t arg1, const std::string& data) {
    uint32_t sum = 0;
    for (unsigned char c : data) sum += c;
    std::string m;
    for (uint32_t v : {cmd, arg0, arg1, uint32_t(data.size()), sum, cmd ^ 0xffffffffu}) put32(m, v);
    return m + data;
  }

  void serve() {
    auto conn = listener_.accept();
    accepted_ = true;
    (void)listener_.close();
    if (conn.err) return;
    base::TcpConnection& c = conn.value;
    // Until the server drops the device (disconnect) or ends.
    c.setReadTimeout(milliseconds(60000));
    for (;;) {
      auto header = _readN(c, 24);
      if (header.err) return;
      uint32_t cmd = le32(header.value, 0), length = le32(header.value, 12);
      auto data = _readN(c, length);
      if (data.err) return;
      if (cmd == kCnxn) {
        {
          std::lock_guard<std::mutex> lock(mu_);
          hostBanner_ = data.value;
        }
        std::string reply = message(
            kCnxn, 0x01000000, 4096,
            "device::ro.product.name=standin;ro.product.model=standin;ro.product.device=standin;");
        if (_send(c, reply)) return;
      }
      // Anything else (OPEN of a service) is left unanswered: the tests ask
      // the server only about the device, never through it.
    }
  }

  base::TcpListener listener_;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  mutable std::mutex mu_;
  std::string hostBanner_;
  std::thread thread_;
};

// A real adb server on a loopback port that this process holds from start
// to end: the test listens on a port the system chose and hands that very
// socket to the server ("-L acceptfd:N"), so nothing else can take the
// port in between. The server runs in the foreground ("nodaemon") as this
// process's child and is stopped on every way out: "kill-server" and a
// signal at teardown, and, when the test process itself is killed, the
// parent-death signal the child asks for before it becomes adb.
class AdbServer {
 public:
  base::Error start(const std::string& adb, const std::string& logPath) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (listenFd_ < 0 || ::bind(listenFd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(listenFd_, 64) != 0 || ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return base::Error::FromSystem(errno, "cannot listen on 127.0.0.1: ");
    }
    port_ = ntohs(addr.sin_port);

    // Everything the child needs is made before fork: after it, only
    // async-signal-safe calls.
    const std::string socketSpec = "acceptfd:" + std::to_string(listenFd_);
    std::vector<std::string> args = {adb, "-L", socketSpec, "server", "nodaemon"};
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int log = ::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const pid_t parent = ::getpid();
    pid_ = ::fork();
    if (pid_ < 0) return base::Error::FromSystem(errno, "fork: ");
    if (pid_ == 0) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != parent) ::_exit(127);  // the test died before the line above
      ::fcntl(listenFd_, F_SETFD, 0);           // the one descriptor adb inherits
      if (log >= 0) {
        ::dup2(log, 1);
        ::dup2(log, 2);
      }
      ::execv(argv[0], argv.data());
      ::_exit(127);
    }
    if (log >= 0) ::close(log);
    return {};
  }

  // Ends the server: asked first, then killed; always reaped. The port is
  // held until then, so no client of the test can start a server of its own
  // in the meantime (adb's client would, on a refused connect).
  void stop(const std::function<void()>& askToEnd) {
    if (pid_ > 0) {
      askToEnd();
      int status;
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
      }
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
      pid_ = 0;
    }
    if (listenFd_ >= 0) ::close(listenFd_);
    listenFd_ = -1;
  }

  int port() const { return port_; }
  int pid() const { return pid_; }

 private:
  int listenFd_ = -1;
  int port_ = 0;
  pid_t pid_ = 0;
};

class RealAdbTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto found = base::findProgram("adb");
    ASSERT_FALSE(found.err) << "adb is not installed (scripts/deps.sh installs it): " << found.err.message();
    adb_ = found.value;
    // A private home so the server neither reads nor writes ~/.android,
    // and no network discovery.
    env_.emplace_back("HOME", home_.path());
    env_.emplace_back("ADB_MDNS", "0");
    env_.emplace_back("ADB_MDNS_OPENSCREEN", "0");
    base::Error err = server_.start(adb_, home_ / "server.log");
    ASSERT_FALSE(err) << err.message();
    port_ = server_.port();

    // The exchanges go to the test's output, so a run shows what the
    // real server replied.
    logstream::setPrefix(false, "");
    logstream::setWriter(logstream::standardOutput());
    debugFlag = true;
  }
  void TearDown() override {
    debugFlag = false;
    logstream::setWriter(logstream::standardError());
    logstream::setPrefix(true, "");
    server_.stop([this] { (void)adb({"kill-server"}); });
  }
  base::Result<base::ProcessResult> adb(std::vector<std::string> args) {
    base::ProcessOptions o;
    o.argv = {adb_, "-P", std::to_string(port_)};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.output = base::OutputMode::CaptureMerged;
    o.timeLimit = milliseconds(30000);
    return base::runProcess(o);
  }

  std::string adb_;
  std::unique_ptr<StandInDevice> device_;
  testsupport::ScratchDir home_;
  std::list<testsupport::ScopedEnv> env_;
  AdbServer server_;
  int port_ = 0;
};

TEST_F(RealAdbTest, EmptyServerAnswersListStateAndDisconnect) {
  base::Result<Client> c = NewClientWith("127.0.0.1", port_);
  ASSERT_TRUE(c.ok()) << c.err.message();

  base::Result<std::vector<Device>> list = c.value.DeviceList();
  ASSERT_TRUE(list.ok()) << list.err.message();
  EXPECT_TRUE(list.value.empty());

  base::Result<DeviceState> state = Device{c.value, "nosuch", {}}.State();
  EXPECT_EQ(state.value, "disconnected");
  EXPECT_EQ(state.err.message(), "command failed: device 'nosuch' not found");

  base::Error err = c.value.Disconnect("127.0.0.1", 1);
  EXPECT_EQ(err.message(), "command failed: no such device '127.0.0.1:1'");
  err = c.value.Disconnect("10.1.2.3");
  EXPECT_EQ(err.message(), "command failed: no such device '10.1.2.3:5555'");
}

TEST_F(RealAdbTest, ListsStateAndDisconnectsANetworkDevice) {
  // A fixture member, so that it goes only after TearDown has ended the
  // server, which drops the device's connection and ends its thread.
  device_ = std::make_unique<StandInDevice>();
  StandInDevice& device = *device_;
  ASSERT_FALSE(device.start());
  const std::string serial = base::format("127.0.0.1:%d", device.port());
  auto connected = adb({"connect", serial});
  ASSERT_TRUE(connected.ok()) << connected.err.message();
  ASSERT_NE(connected.value.output.find("connected to " + serial), std::string::npos)
      << connected.value.output;
  EXPECT_EQ(device.hostBanner().rfind("host::", 0), 0u) << device.hostBanner();

  base::Result<Client> c = NewClientWith("127.0.0.1", port_);
  ASSERT_TRUE(c.ok()) << c.err.message();
  // "adb connect" may return before the server has marked the device
  // online; give it a bounded while.
  base::Result<std::vector<Device>> list;
  for (int i = 0; i < 200; ++i) {
    list = c.value.DeviceList();
    if (!list.ok() || !list.value.empty()) break;
    std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_TRUE(list.ok()) << list.err.message();
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].Serial(), serial);

  base::Result<DeviceState> state = list.value[0].State();
  EXPECT_TRUE(state.ok()) << state.err.message();
  EXPECT_EQ(state.value, "online");

  EXPECT_FALSE(c.value.Disconnect("127.0.0.1", device.port()));
  list = c.value.DeviceList();
  ASSERT_TRUE(list.ok()) << list.err.message();
  EXPECT_TRUE(list.value.empty());
}

}  // namespace
}  // namespace gadbplusm
