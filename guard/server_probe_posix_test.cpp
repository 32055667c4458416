// A failure on the guard's own side, for real: the request's connect fails
// before it leaves the machine, the network being unusable ("Network is
// unreachable"). Here a network namespace of the asking threads' own, whose
// loopback is down, does it; Windows has nothing a test could switch off
// for one process (and Wine's sockets live in its server), so the native run
// shows it.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>

#include "guard/server_port.h"
#include "guard/server_probe.h"
#include "testing/fake_adb_server.h"

namespace guard {
namespace {

using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::FakeAdbServer;

// While it lives, the calling thread, and the threads it starts, are in a
// network namespace of their own whose loopback is down. (Descriptors used
// up would do as well, but the sanitizers need some for their own checks.)
class NoNetwork {
 public:
  NoNetwork() : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
    EXPECT_GE(home_, 0) << std::strerror(errno);
    EXPECT_EQ(::unshare(CLONE_NEWNET), 0) << "needs root or user namespaces: " << std::strerror(errno);
  }
  ~NoNetwork() {
    EXPECT_EQ(::setns(home_, CLONE_NEWNET), 0) << std::strerror(errno);
    ::close(home_);
  }

 private:
  const int home_;
};

TEST(NoNetworkToAskWith, IsNoAnswerOfTheListenersAndTheyAreAskedAgain) {
  FakeAdbServer forward, server;
  forward.setDefaultScript({testsupport::Step::send("HTTP/1.1 400 Bad Request\r\n\r\n"), testsupport::Step::close()});
  ASSERT_FALSE(forward.start());
  ASSERT_FALSE(server.start());
  forgetServerPortsExcept({});
  const AdbListeners process{1, {forward.port(), server.port()}};
  {
    NoNetwork none;
    ASSERT_FALSE(HasFailure());
    const std::atomic<bool> wanted{false};
    EXPECT_EQ(askAdbServer(server.port(), steady_clock::now() + seconds(60), wanted), ProbeAnswer::LocalFailure);
    // Nothing learnt and nothing taken: asked again at the next discovery.
    EXPECT_EQ(serverPortsOf({process}), std::vector<int>{0});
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
