#include "guard/server_probe.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>

#include "base/tcp.h"
#include "testing/fake_adb_server.h"

namespace guard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;
using testsupport::FakeAdbServer;
using testsupport::Step;

// Limits that leave the outcome to the answers alone: a bound and a
// patience that no loaded machine reaches.
ProbeLimits unhurried(int firstAsked = 0) { return {seconds(60), seconds(60), seconds(60), firstAsked, 16}; }

// The loopback listeners of one adb process: its server, and forwards into
// phones whose services swallow the request and never answer, answer
// something that is not the host protocol, or close at once, and one whose
// device has gone (the connect is refused).
class AdbProcessListeners : public ::testing::Test {
 protected:
  void SetUp() override {
    silent.setDefaultScript({Step::stall()});
    garbage.setDefaultScript({Step::send("HTTP/1.1 400 Bad Request\r\n\r\n"), Step::close()});
    closing.setDefaultScript({Step::close()});
    for (FakeAdbServer* s : {&server, &silent, &garbage, &closing}) ASSERT_FALSE(s->start());
    base::Result<base::TcpListener> reserved = base::tcpReserve("127.0.0.1");
    ASSERT_TRUE(reserved.ok()) << reserved.err.message();
    refusing = std::move(reserved.value);
  }

  FakeAdbServer server, silent, garbage, closing;
  base::TcpListener refusing;
};

// A request whose answer is still wanted.
const std::atomic<bool> kWanted{false};

TEST_F(AdbProcessListeners, EachAnswersForItself) {
  struct Case {
    int port;
    ProbeAnswer answer;
    const char* why;
  } cases[] = {
      {server.port(), ProbeAnswer::Server, "a server"},
      {garbage.port(), ProbeAnswer::Other, "another protocol's reply"},
      {closing.port(), ProbeAnswer::Other, "closed at once"},
      {refusing.port(), ProbeAnswer::Refused, "refused"},
      {silent.port(), ProbeAnswer::Silent, "nothing before the deadline"},
  };
  for (const Case& c : cases) {
    const milliseconds wait = c.answer == ProbeAnswer::Silent ? milliseconds(100) : milliseconds(60000);
    EXPECT_EQ(askAdbServer(c.port, steady_clock::now() + wait, kWanted), c.answer) << c.why;
  }
}

// Asks through askAdbServer and notes the ports asked, in order.
struct AskedPorts {
  std::mutex mu;
  std::vector<int> ports;
  std::vector<int> get() {
    std::lock_guard<std::mutex> lock(mu);
    return ports;
  }
};

ServerProbe recording(std::shared_ptr<AskedPorts> asked) {
  return [asked](int port, steady_clock::time_point deadline, const std::atomic<bool>& settled) {
    {
      std::lock_guard<std::mutex> lock(asked->mu);
      asked->ports.push_back(port);
    }
    return askAdbServer(port, deadline, settled);
  };
}

TEST_F(AdbProcessListeners, AskedInNetstatOrderUntilTheServerAnswers) {
  const std::vector<std::vector<int>> orders = {
      {silent.port(), garbage.port(), closing.port(), refusing.port(), server.port()},
      {server.port(), silent.port(), garbage.port()},
      {garbage.port(), server.port(), closing.port(), silent.port()},
  };
  // The listener after the silent forward is asked 300 ms after it; the
  // forward's request waits a second for its answer.
  ProbeLimits limits = unhurried();
  limits.patience = milliseconds(300);
  limits.bound = seconds(1);
  for (const std::vector<int>& listeners : orders) {
    for (FakeAdbServer* s : {&server, &silent, &garbage, &closing}) s->clearRequests();
    auto asked = std::make_shared<AskedPorts>();
    std::vector<ListenerAnswers> answers = askListeners({listeners}, recording(asked), limits);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].server, server.port());
    // Those listed before the server asked once each, those after it never.
    const auto serverAt = std::find(listeners.begin(), listeners.end(), server.port());
    EXPECT_EQ(asked->get(), std::vector<int>(listeners.begin(), serverAt + 1));
    for (const FakeAdbServer* s : {&server, &silent, &garbage, &closing}) {
      const bool before = std::find(listeners.begin(), serverAt + 1, s->port()) != serverAt + 1;
      EXPECT_EQ(s->requests(), std::vector<std::string>(before ? 1 : 0, "host:version")) << s->port();
    }
  }
}

TEST_F(AdbProcessListeners, WithoutAServerEveryAnswerIsTold) {
  ProbeLimits limits = unhurried();
  limits.bound = milliseconds(300);
  std::vector<ListenerAnswers> answers =
      askListeners({{silent.port(), garbage.port(), closing.port(), refusing.port()}}, askAdbServer, limits);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].server, 0);
  EXPECT_EQ(answers[0].others, (std::vector<int>{garbage.port(), closing.port()}));
  EXPECT_EQ(answers[0].silent, std::vector<int>{silent.port()}) << "the silent forward is not known to be no server";
  EXPECT_EQ(answers[0].refused, std::vector<int>{refusing.port()}) << "nor is one that refused";
}

TEST(FirstAskedPort, IsAskedFirstAndTheOthersWaitForItsAnswer) {
  struct Case {
    testsupport::Script first;  // the first-asked port's reply
    bool firstIsServer;
    bool othersAsked;
    const char* why;
  } cases[] = {
      {{Step::pauseFor(milliseconds(200)), Step::send(testsupport::okay("0029"))}, true, false,
       "a server that takes a while answers there"},
      {{Step::close()}, false, true, "it answered as no server: the others are asked after it"},
      // Its request waits until its bound, here 1 s.
      {{Step::stall()}, false, true, "it stays silent until its bound: the others are asked after it"},
  };
  for (const Case& c : cases) {
    FakeAdbServer first, other;
    first.setDefaultScript(c.first);
    ASSERT_FALSE(first.start());
    ASSERT_FALSE(other.start());
    ProbeLimits limits = unhurried(first.port());
    limits.bound = seconds(1);
    limits.patience = milliseconds(100);
    auto asked = std::make_shared<AskedPorts>();
    // netstat lists the other listener first.
    std::vector<ListenerAnswers> answers = askListeners({{other.port(), first.port()}}, recording(asked), limits);
    ASSERT_EQ(answers.size(), 1u);
    std::vector<int> expected = {first.port()};
    if (c.othersAsked) expected.push_back(other.port());
    EXPECT_EQ(asked->get(), expected) << c.why;
    EXPECT_EQ(answers[0].server, c.firstIsServer ? first.port() : c.othersAsked ? other.port() : 0) << c.why;
    EXPECT_EQ(other.requests().size(), c.othersAsked ? 1u : 0u) << c.why;
  }
}

// On real listeners: forwards whose phones never answer (listening sockets
// that accept nothing, and a stalling one that counts what reaches it),
// around a server that answers at once or one that is slow to. Every
// listener before the server is asked, each request with its own bound,
// however many stand before it and however long they took.
TEST(AskListeners, EveryListenerBeforeTheServerIsAskedWithABoundOfItsOwn) {
  FakeAdbServer prompt, late, after;
  late.setDefaultScript({Step::pauseFor(milliseconds(400)), Step::send(testsupport::okay("0029"))});
  after.setDefaultScript({Step::stall()});
  for (FakeAdbServer* s : {&prompt, &late, &after}) ASSERT_FALSE(s->start());
  std::vector<base::TcpListener> silent;
  std::vector<int> q;
  for (int i = 0; i < 30; ++i) {
    base::Result<base::TcpListener> l = base::tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok()) << l.err.message();
    q.push_back(l.value.port());
    silent.push_back(std::move(l.value));
  }
  struct Case {
    const char* why;
    std::vector<int> listeners;
    int finds;
    size_t silentAnswers;  // listeners nothing was heard from
    bool afterAsked;       // whether the forward after the server was asked
  } cases[] = {
      {"a server slow to answer between silent forwards", {q[0], q[1], q[2], q[3], late.port(), after.port()},
       late.port(), 5, true},
      {"a server behind thirty silent forwards", q, prompt.port(), 30, false},
      {"a server that answers at once: the forward after it is never asked", {q[0], prompt.port(), after.port()},
       prompt.port(), 1, false},
  };
  cases[1].listeners.push_back(prompt.port());
  // Each request waits up to 1.5 s, well beyond the slow server's answer;
  // the next listener is asked after 200 ms without an answer, or sooner
  // when there are many: all within a second.
  const ProbeLimits limits{milliseconds(1500), milliseconds(200), seconds(1), 0, 16};
  for (const Case& c : cases) {
    after.clearRequests();
    std::vector<ListenerAnswers> a = askListeners({c.listeners}, askAdbServer, limits);
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].server, c.finds) << c.why;
    EXPECT_EQ(a[0].silent.size(), c.silentAnswers) << c.why;
    EXPECT_EQ(after.requests().size(), c.afterAsked ? 1u : 0u) << c.why;
  }
}

// Once a process's server has answered, the requests of that process still
// waiting end: a silent forward asked before the server does not hold the
// asking for its bound (ten minutes here: a request that went on waiting
// would have the test ended by its time limit).
TEST(AskListeners, TheServersAnswerEndsTheRequestsStillWaiting) {
  FakeAdbServer silent, server;
  silent.setDefaultScript({Step::stall()});
  ASSERT_FALSE(silent.start());
  ASSERT_FALSE(server.start());
  const ProbeLimits limits{std::chrono::minutes(10), milliseconds(100), seconds(1), 0, 16};
  std::vector<ListenerAnswers> a = askListeners({{silent.port(), server.port()}}, askAdbServer, limits);
  ASSERT_EQ(a.size(), 1u);
  EXPECT_EQ(a[0].server, server.port());
  EXPECT_EQ(a[0].silent, std::vector<int>{silent.port()});
  EXPECT_TRUE(silent.waitForConnections(1)) << "the forward's connection is closed";
}

TEST(AskListeners, EveryProcessHasItsOwnAnswer) {
  FakeAdbServer a, b, gone;
  gone.setDefaultScript({Step::close()});
  for (FakeAdbServer* s : {&a, &b, &gone}) ASSERT_FALSE(s->start());
  std::vector<ListenerAnswers> answers =
      askListeners({{gone.port(), a.port()}, {}, {b.port()}}, askAdbServer, unhurried());
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].server, a.port());
  EXPECT_EQ(answers[0].others, std::vector<int>{gone.port()});
  EXPECT_EQ(answers[1].server, 0);
  EXPECT_EQ(answers[2].server, b.port());
}

}  // namespace
}  // namespace guard
