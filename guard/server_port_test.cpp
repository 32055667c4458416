#include "guard/server_port.h"

#include <gtest/gtest.h>

#include <atomic>

#include "testing/fake_adb_server.h"

namespace guard {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeAdbServer;
using testsupport::Step;

// The loopback listeners of one adb process: its server, and forwards into
// phones whose services swallow the request and never answer, answer
// something that is not the host protocol, or close at once (a forward
// whose device has gone).
class AdbProcessListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    silent.setDefaultScript({Step::stall()});
    garbage.setDefaultScript({Step::send("HTTP/1.1 400 Bad Request\r\n\r\n"), Step::close()});
    closing.setDefaultScript({Step::close()});
    for (FakeAdbServer* s : {&server, &silent, &garbage, &closing}) ASSERT_FALSE(s->start());
  }

  FakeAdbServer server, silent, garbage, closing;
};

TEST_F(AdbProcessListeners, TheServerIsChosenWhereverNetstatListsIt) {
  const std::vector<std::vector<int>> orders = {
      {silent.port(), garbage.port(), closing.port(), server.port()},
      {server.port(), silent.port()},
      {garbage.port(), server.port(), closing.port(), silent.port()},
  };
  for (const std::vector<int>& candidates : orders) {
    // A bound far beyond the test: the choice must come from the server's
    // answer, not from the silent forward's deadline.
    ServerChoice choice = chooseServerPort(candidates, answersAsAdbServer, std::chrono::seconds(60));
    EXPECT_EQ(choice.port, server.port());
    EXPECT_TRUE(choice.verified);
    EXPECT_EQ(silent.connectionsHandled(), 0) << "the choice waited for the silent forward";
  }
  // One small request per candidate and choice, and nothing else.
  EXPECT_EQ(server.requests(), std::vector<std::string>(3, "host:version"));
  EXPECT_TRUE(silent.waitForRequests(3));
  EXPECT_EQ(silent.requests(), std::vector<std::string>(3, "host:version"));
  EXPECT_TRUE(garbage.waitForRequests(2));
  EXPECT_EQ(garbage.requests().size(), 2u);
  EXPECT_TRUE(closing.waitForRequests(2));
  EXPECT_EQ(closing.requests().size(), 2u);
}

TEST_F(AdbProcessListeners, WhenNoServerAnswersTheFirstListenerIsKept) {
  std::vector<int> candidates = {silent.port(), garbage.port(), closing.port()};
  ServerChoice choice = chooseServerPort(candidates, answersAsAdbServer, milliseconds(200));
  EXPECT_EQ(choice.port, silent.port());
  EXPECT_FALSE(choice.verified);
  // The silent forward's probe gave up at the bound and closed.
  EXPECT_TRUE(silent.waitForConnections(1));
  EXPECT_TRUE(garbage.waitForRequests(1));
  EXPECT_EQ(garbage.requests().size(), 1u);
  EXPECT_TRUE(closing.waitForRequests(1));
  EXPECT_EQ(closing.requests().size(), 1u);
}

TEST(ChooseServerPort, OneListenerIsTakenUnaskedAndNoneIsZero) {
  std::atomic<int> asked{0};
  ServerProbe counting = [&](int, std::chrono::steady_clock::time_point) {
    ++asked;
    return true;
  };
  ServerChoice one = chooseServerPort({5037}, counting, milliseconds(500));
  EXPECT_EQ(one.port, 5037);
  EXPECT_FALSE(one.verified);
  ServerChoice none = chooseServerPort({}, counting, milliseconds(500));
  EXPECT_EQ(none.port, 0);
  EXPECT_EQ(asked, 0);
}

}  // namespace
}  // namespace guard
