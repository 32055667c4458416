#include "guard/server_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

#include "base/format.h"
#include "testing/fake_adb_server.h"

namespace guard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using testsupport::FakeAdbServer;
using testsupport::Step;

// Limits that leave the outcome to the answers alone: a bound, a patience
// and a head start that no loaded machine reaches.
ProbeLimits unhurried(int firstAsked = 0) { return {seconds(60), seconds(60), firstAsked, seconds(60), 16}; }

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

TEST_F(AdbProcessListeners, TheServerIsFoundWhereverNetstatListsIt) {
  const std::vector<std::vector<int>> orders = {
      {silent.port(), garbage.port(), closing.port(), server.port()},
      {server.port(), silent.port()},
      {garbage.port(), server.port(), closing.port(), silent.port()},
  };
  // The silent forward's request gives up after its patience; the asking
  // ends with it (no thread outlives the asking).
  ProbeLimits limits = unhurried();
  limits.patience = milliseconds(300);
  for (const std::vector<int>& listeners : orders) {
    std::vector<ListenerAnswers> answers = askListeners({listeners}, askAdbServer, limits);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].server, server.port());
  }
  // At most one small request per listener and asking, and nothing else.
  EXPECT_EQ(server.requests(), std::vector<std::string>(3, "host:version"));
  for (const FakeAdbServer* forward : {&silent, &garbage, &closing}) {
    std::vector<std::string> requests = forward->requests();
    EXPECT_LE(requests.size(), 3u);
    EXPECT_EQ(std::count(requests.begin(), requests.end(), "host:version"), static_cast<std::ptrdiff_t>(requests.size()));
  }
}

TEST_F(AdbProcessListeners, WithoutAServerEveryAnswerIsTold) {
  const ProbeLimits limits{milliseconds(300), milliseconds(300), 0, milliseconds(0), 16};
  std::vector<ListenerAnswers> answers =
      askListeners({{silent.port(), garbage.port(), closing.port()}}, askAdbServer, limits);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].server, 0);
  std::vector<int> others = answers[0].others;
  std::sort(others.begin(), others.end());
  std::vector<int> expected = {garbage.port(), closing.port()};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(others, expected) << "the silent forward is not known to be no server";
  EXPECT_TRUE(silent.waitForConnections(1));  // its request gave up and closed
}

// What the probes saw, in order: "ask <port>" when a request starts,
// "answer <port>" when it has its answer.
struct ProbeEvents {
  std::mutex mu;
  std::vector<std::string> seen;
  void add(std::string event) {
    std::lock_guard<std::mutex> lock(mu);
    seen.push_back(std::move(event));
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> lock(mu);
    return seen;
  }
};

ServerProbe recording(std::shared_ptr<ProbeEvents> events) {
  return [events](int port, std::chrono::steady_clock::time_point deadline) {
    events->add(base::format("ask %d", port));
    ProbeAnswer answer = askAdbServer(port, deadline);
    events->add(base::format("answer %d", port));
    return answer;
  };
}

TEST(FirstAskedPort, TheOtherListenersWaitForItsAnswerOrItsHeadStart) {
  struct Case {
    testsupport::Script first;  // the first-asked port's reply
    milliseconds headStart;
    bool firstIsServer;
    const char* why;
  } cases[] = {
      // A server that takes a while: no other listener is asked meanwhile.
      {{Step::pauseFor(milliseconds(200)), Step::send(testsupport::okay("0029"))}, seconds(60), true,
       "a server answers there"},
      {{Step::close()}, seconds(60), false, "the others are asked once it has answered as no server"},
      // Its request waits until the bound, here 2 s.
      {{Step::stall()}, milliseconds(100), false, "the others are asked when its head start has passed"},
  };
  for (const Case& c : cases) {
    FakeAdbServer first, other;
    first.setDefaultScript(c.first);
    ASSERT_FALSE(first.start());
    ASSERT_FALSE(other.start());
    auto events = std::make_shared<ProbeEvents>();
    ProbeLimits limits = unhurried(first.port());
    limits.headStart = c.headStart;
    if (c.headStart != seconds(60)) limits.bound = seconds(2);
    // netstat lists the other listener first.
    std::vector<ListenerAnswers> answers = askListeners({{other.port(), first.port()}}, recording(events), limits);
    ASSERT_EQ(answers.size(), 1u);
    const std::string askFirst = base::format("ask %d", first.port());
    const std::string askOther = base::format("ask %d", other.port());
    const std::string answerFirst = base::format("answer %d", first.port());
    std::vector<std::string> seen = events->get();
    ASSERT_FALSE(seen.empty()) << c.why;
    EXPECT_EQ(seen.front(), askFirst) << c.why;
    if (c.firstIsServer) {
      EXPECT_EQ(answers[0].server, first.port()) << c.why;
      EXPECT_EQ(seen, (std::vector<std::string>{askFirst, answerFirst})) << c.why;
      EXPECT_TRUE(other.requests().empty()) << c.why;
    } else {
      EXPECT_EQ(answers[0].server, other.port()) << c.why;
      auto at = [&](const std::string& e) { return std::find(seen.begin(), seen.end(), e) - seen.begin(); };
      ASSERT_LT(at(askOther), static_cast<std::ptrdiff_t>(seen.size())) << c.why;
      // Released by the answer: it came before the other was asked; by the
      // head start: the other was asked and answered while the first-asked
      // port stalled, which ended only at the bound.
      if (c.headStart == seconds(60)) {
        EXPECT_LT(at(answerFirst), at(askOther)) << c.why;
      } else {
        EXPECT_LT(at(base::format("answer %d", other.port())), at(answerFirst)) << c.why;
      }
    }
  }
}

TEST(AskListeners, EveryProcessHasItsOwnAnswer) {
  FakeAdbServer a, b, gone;
  gone.setDefaultScript({Step::close()});
  for (FakeAdbServer* s : {&a, &b, &gone}) ASSERT_FALSE(s->start());
  std::vector<ListenerAnswers> answers =
      askListeners({{gone.port(), a.port()}, {}, {b.port()}}, askAdbServer, unhurried());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].server, a.port());
  EXPECT_EQ(answers[1].server, 0);
  EXPECT_EQ(answers[2].server, b.port());
}

}  // namespace
}  // namespace guard
