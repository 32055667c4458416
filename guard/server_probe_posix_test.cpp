// A failure on the guard's own side, for real: the process has no
// descriptor left for a socket. Windows has no per-process limit that a
// test could lower, and Wine's sockets live in its server; the native run
// shows it.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "guard/server_port.h"
#include "guard/server_probe.h"
#include "testing/fake_adb_server.h"

namespace guard {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::FakeAdbServer;

// While it lives, no new descriptor can be had: the limit is lowered to
// the lowest free descriptor number.
class NoDescriptorsLeft {
 public:
  NoDescriptorsLeft() {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &before_), 0);
    const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    EXPECT_GE(lowestFree, 0);
    ::close(lowestFree);
    rlimit none = before_;
    none.rlim_cur = static_cast<rlim_t>(lowestFree);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  }
  ~NoDescriptorsLeft() { EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &before_), 0); }

 private:
  rlimit before_{};
};

TEST(NoSocketToAskWith, IsNoAnswerOfTheListenersAndTheyAreAskedAgain) {
  FakeAdbServer forward, server;
  forward.setDefaultScript({testsupport::Step::send("HTTP/1.1 400 Bad Request\r\n\r\n"), testsupport::Step::close()});
  ASSERT_FALSE(forward.start());
  ASSERT_FALSE(server.start());
  forgetServerPortsExcept({});
  const AdbListeners process{1, {forward.port(), server.port()}};
  {
    NoDescriptorsLeft none;
    EXPECT_EQ(askAdbServer(server.port(), steady_clock::now() + seconds(60)), ProbeAnswer::LocalFailure);
    // Nothing learnt: netstat's first, asked again at the next discovery.
    EXPECT_EQ(serverPortsOf({process}), std::vector<int>{forward.port()});
  }
  EXPECT_TRUE(forward.requests().empty());
  EXPECT_TRUE(server.requests().empty());
  for (int discovery = 2; discovery <= 4; ++discovery) {
    EXPECT_EQ(serverPortsOf({process}), std::vector<int>{server.port()}) << "discovery " << discovery;
  }
  EXPECT_EQ(forward.requests().size(), 1u) << "the forward is asked once, before the server, and never after";
  EXPECT_EQ(server.requests().size(), 1u);
  forgetServerPortsExcept({});
}

}  // namespace
}  // namespace guard
