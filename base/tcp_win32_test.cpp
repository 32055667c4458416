// The Windows side of the TCP seam: the request for no SYN retransmission
// that loopback connects make, seen through its test hook.
#include <winsock2.h>

#include <gtest/gtest.h>

#include <iostream>
#include <mutex>
#include <string>
#include <vector>

#include "base/system_info.h"
#include "base/tcp.h"

namespace base {
namespace {

using std::chrono::milliseconds;

struct Request {
  std::string address;
  uint32_t answer;
};

class NoSynRetransmissionTest : public ::testing::Test {
 protected:
  void TearDown() override { setNoSynRetransmissionHookForTesting(nullptr); }

  // Records every request; the connect goes on with `forcedAnswer`, or with
  // the system's own answer when it is 0.
  void hook(uint32_t forcedAnswer) {
    setNoSynRetransmissionHookForTesting([this, forcedAnswer](const std::string& address, uint32_t answer) {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back({address, answer});
      return forcedAnswer != 0 ? forcedAnswer : answer;
    });
  }
  std::vector<Request> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

  std::mutex mu_;
  std::vector<Request> requests_;
};

int closedLoopbackPort() {
  auto listener = tcpListen("127.0.0.1", 0);
  EXPECT_TRUE(listener.ok()) << listener.err.message();
  return listener.value.port();
}

// What the connects of one round end in: the system code of each failure
// (0 for success) for a listening and a closed loopback port, blocking and
// with a time-out.
std::vector<uint32_t> loopbackRound(TcpListener& listener, int closedPort) {
  std::vector<uint32_t> codes;
  for (auto timeout : {milliseconds(0), milliseconds(5000)}) {
    auto conn = tcpConnect("127.0.0.1", listener.port(), timeout);
    codes.push_back(conn.err.systemCode());
    if (conn.ok()) {
      auto server = listener.accept();
      EXPECT_TRUE(server.ok()) << server.err.message();
      EXPECT_TRUE(conn.value.write("x", 1).ok());
      char c = 0;
      auto r = server.value.read(&c, 1);
      EXPECT_TRUE(r.ok() && r.value == 1 && c == 'x') << r.err.message();
    }
    codes.push_back(tcpConnect("127.0.0.1", closedPort, timeout).err.systemCode());
  }
  return codes;
}

TEST_F(NoSynRetransmissionTest, AskedForLoopbackOnlyAndItsAnswerChangesNothing) {
  auto listener = tcpListen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.err.message();
  const int closedPort = closedLoopbackPort();
  const std::vector<uint32_t> want = {0, WSAECONNREFUSED, 0, WSAECONNREFUSED};

  // The system's own answer, whatever it is, and a refusal forced on every
  // request: the connects end the same way.
  for (uint32_t forced : {0u, static_cast<uint32_t>(WSAEINVAL)}) {
    SCOPED_TRACE(forced == 0 ? "system's answer" : "forced refusal");
    requests_.clear();
    hook(forced);
    EXPECT_EQ(loopbackRound(listener.value, closedPort), want);
    std::vector<Request> seen = requests();
    ASSERT_EQ(seen.size(), 4u);
    for (const Request& r : seen) EXPECT_EQ(r.address, "127.0.0.1");
    if (forced == 0) {
      std::cout << "  the system's answer to SIO_TCP_INITIAL_RTO: " << seen[0].answer << " ("
                << (seen[0].answer == 0 ? std::string("accepted") : systemErrorText(seen[0].answer))
                << ")\n";
    }
  }

  // Not loopback: nothing is asked. (192.0.2.1 is a documentation address:
  // unreachable or silent, either way the connect fails.)
  requests_.clear();
  hook(0);
  EXPECT_FALSE(tcpConnect("192.0.2.1", 9, milliseconds(200)).ok());
  EXPECT_TRUE(requests().empty());

  // Without a hook the connects end as they did with it.
  setNoSynRetransmissionHookForTesting(nullptr);
  EXPECT_EQ(loopbackRound(listener.value, closedPort), want);
}

}  // namespace
}  // namespace base
