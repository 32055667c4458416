#include "guard/server_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "base/tcp.h"
#include "testing/counting_probe.h"
#include "testing/fake_adb_server.h"

namespace guard {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;
using std::chrono::steady_clock;

// Ports by what answers there: 50xx a server, 60xx a forward whose phone
// answers something else or closes, 70xx a forward whose phone stays silent.
constexpr int S = 5001, S2 = 5002, D = gadbplusm::kDefaultAdbPort;
constexpr int F = 6001, G = 6002, Q = 7001, Q2 = 7002;

ProbeAnswer answerOf(int port) {
  if (port == D || port / 100 == 50) return ProbeAnswer::Server;
  return port / 100 == 60 ? ProbeAnswer::Other : ProbeAnswer::Silent;
}

// The order of asking and what is taken, with answers that come at once.
TEST(ServerPortsOf, ListenersAreAskedOnlyWhenTheServerCannotBeKnownOtherwise) {
  struct Discovery {
    std::vector<AdbListeners> processes;
    std::vector<int> ports;  // the server port found for each
    std::vector<int> asked;  // in the order asked
    std::set<int> busy{};       // servers that do not answer this time
    std::set<int> notServer{};  // listeners at a server's port that answer as something else
    std::set<int> failing{};    // requests that fail on the guard's side
    std::set<int> refusing{};   // listeners that refuse the connection this time
  };
  struct Case {
    const char* why;
    std::vector<Discovery> discoveries;
  } cases[] = {
      {"the command line names the server: nothing is asked, and it is no server while it does not listen there",
       {{{{1, {F, Q, S}, 7, S}}, {S}, {}}, {{{1, {F, Q}, 7, S}}, {0}, {}}, {{{1, {}, 7, S}}, {0}, {}},
        {{{1, {F, S}, 7, S}}, {S}, {}}}},
      {"one listener at first sight is the server; forwards beside it later are never asked",
       {{{{1, {S}}}, {S}, {}}, {{{1, {F, S, Q}}}, {S}, {}}, {{{1, {S}}}, {S}, {}}}},
      {"several at first sight are asked once, in netstat order; forwards made later are never asked",
       {{{{1, {F, S, G}}}, {S}, {F, S}}, {{{1, {F, S, G, Q}}}, {S}, {}}}},
      {"the default port is asked first", {{{{1, {F, Q, D}}}, {D}, {D}}}},
      {"the default port that is no server: the others are asked after it",
       {{{{1, {F, D, S}}}, {S}, {D, F, S}, {}, {D}}}},
      {"a silent default port: the others asked after it; without a server's answer none is taken",
       {{{{1, {Q, D}}}, {0}, {D, Q}, {D}}, {{{1, {Q, D}}}, {0}, {D, Q}, {D}}, {{{1, {Q, D}}}, {0}, {}, {D}},
        {{{1, {Q, D}}}, {D}, {D}}}},
      {"a failure on the guard's side at the default port: nothing learnt of it",
       {{{{1, {F, D}}}, {0}, {D, F}, {}, {}, {D}}, {{{1, {F, D}}}, {D}, {D}}}},
      {"processes are asked together, their listeners in turns",
       {{{{1, {F, S}}, {2, {G, Q, S2}}, {3, {S}}}, {S, S2, S}, {F, G, S, Q, S2}}}},
      {"no server answers: none taken; silent listeners asked again after growing pauses",
       {{{{1, {F, Q, S, Q2}}}, {0}, {F, Q, S, Q2}, {S}},
        {{{1, {F, Q, S, Q2, G}}}, {0}, {Q, S, Q2}, {S}},
        {{{1, {F, Q, S, Q2, G}}}, {0}, {}},
        {{{1, {F, Q, S, Q2, G}}}, {S}, {Q, S}},
        {{{1, {F, Q, S, Q2, G}}}, {S}, {}}}},
      {"a server that refused once is asked again",
       {{{{1, {F, S}}}, {0}, {F, S}, {}, {}, {}, {S}}, {{{1, {F, S}}}, {S}, {S}}}},
      {"a failure on the guard's side is no answer: asked again at the next discovery",
       {{{{1, {F, S}}}, {0}, {F, S}, {}, {}, {F, S}}, {{{1, {F, S}}}, {S}, {F, S}}, {{{1, {F, S}}}, {S}, {}}}},
      {"every listener answered as something else: none, and asked anew",
       {{{{1, {G, F}}}, {0}, {G, F}}, {{{1, {G, F}}}, {0}, {G, F}}, {{{1, {G, S}}}, {S}, {G, S}}}},
      {"the server's port no longer listed: a new first sighting",
       {{{{1, {S}}}, {S}, {}}, {{{1, {Q}}}, {Q}, {}}, {{{1, {F, S2}}}, {S2}, {F, S2}}}},
      {"a process without listeners has no port and is forgotten",
       {{{{1, {F, S}}}, {S}, {F, S}}, {{{1, {}}}, {0}, {}}, {{{1, {F, S}}}, {S}, {F, S}}}},
  };
  for (const Case& c : cases) {
    forgetServerPortsExcept({});
    for (size_t i = 0; i < c.discoveries.size(); ++i) {
      const Discovery& d = c.discoveries[i];
      auto asked = std::make_shared<std::vector<int>>();
      auto mu = std::make_shared<std::mutex>();
      ServerProbe probe = [asked, mu, d](int port, steady_clock::time_point, const std::atomic<bool>&) {
        std::lock_guard<std::mutex> lock(*mu);
        asked->push_back(port);
        if (d.failing.count(port)) return ProbeAnswer::LocalFailure;
        if (d.refusing.count(port)) return ProbeAnswer::Refused;
        if (d.notServer.count(port)) return ProbeAnswer::Other;
        return d.busy.count(port) ? ProbeAnswer::Silent : answerOf(port);
      };
      // One request at a time: the order of asking is the order of the
      // listeners' turns.
      const ProbeLimits limits{seconds(10), seconds(10), seconds(10), D, 1};
      EXPECT_EQ(serverPortsOf(d.processes, probe, limits), d.ports) << c.why << ", discovery " << i + 1;
      std::lock_guard<std::mutex> lock(*mu);
      EXPECT_EQ(*asked, d.asked) << c.why << ", discovery " << i + 1;
    }
  }
  forgetServerPortsExcept({});
}

// What a discovery whose netstat failed keeps of a process: the server
// known of it, while it is the same process.
TEST(KnownServerPort, OfTheSameProcessOnly) {
  forgetServerPortsExcept({});
  ServerProbe probe = [](int port, steady_clock::time_point, const std::atomic<bool>&) { return answerOf(port); };
  const ProbeLimits limits{seconds(10), seconds(10), seconds(10), D, 1};
  EXPECT_EQ(serverPortsOf({{1, {F, S}, 7}, {2, {Q}, 8, Q}, {3, {F, Q}, 9}}, probe, limits),
            (std::vector<int>{S, Q, 0}));
  EXPECT_EQ(knownServerPort(1, 7), S);
  EXPECT_EQ(knownServerPort(2, 8), Q);
  EXPECT_EQ(knownServerPort(1, 8), 0) << "another process under the PID";
  EXPECT_EQ(knownServerPort(3, 9), 0) << "no server known";
  EXPECT_EQ(knownServerPort(4, 7), 0);
  forgetServerPortsExcept({});
}

// Discovery's limits with more patience: a fake server on a loaded machine
// answers within them, where a real one answers in a millisecond.
constexpr ProbeLimits kUnhurriedDiscovery{seconds(1), milliseconds(200), seconds(1), 0, kMaxProbesAtOnce};

// One adb process's loopback listeners, real sockets that do with
// "host:version" what an adb server and the phones' services behind
// forwards do.
enum class Kind {
  Server,
  Silent,      // a phone's service that waits for its client
  Garbage,     // a phone's service that answers in its own protocol
  Refusing,    // a forward whose device has gone
};

class Listener {
 public:
  explicit Listener(Kind kind) : kind_(kind) {
    if (kind == Kind::Refusing) {
      base::Result<base::TcpListener> reserved = base::tcpReserve("127.0.0.1");
      EXPECT_TRUE(reserved.ok()) << reserved.err.message();
      refusing_ = std::move(reserved.value);
      port_ = refusing_.port();
      return;
    }
    server_ = std::make_unique<testsupport::FakeAdbServer>();
    using testsupport::Step;
    if (kind == Kind::Silent) server_->setDefaultScript({Step::stall()});
    if (kind == Kind::Garbage) server_->setDefaultScript({Step::send("HTTP/1.1 400 Bad Request\r\n\r\n"), Step::close()});
    EXPECT_FALSE(server_->start());
    port_ = server_->port();
  }
  int port() const { return port_; }
  Kind kind() const { return kind_; }
  // The requests that reached it; none can reach a refusing one.
  int requests() const { return server_ ? static_cast<int>(server_->requests().size()) : 0; }

 private:
  const Kind kind_;
  std::unique_ptr<testsupport::FakeAdbServer> server_;
  base::TcpListener refusing_;
  int port_ = 0;
};

TEST(ServerPortsOf, DiscoveriesWithRealListeners) {
  struct Case {
    const char* why;
    std::vector<std::pair<std::string, Kind>> listed;  // netstat order; "default" stands at the default port
    int discoveries;
    // The port found at each discovery ("" for none); the last one stands
    // for the discoveries after it.
    std::vector<std::string> found;
    // The discoveries at which each listener was asked; a listener not
    // named was never asked.
    std::map<std::string, std::vector<int>> askedAt;
    std::set<int> withoutSockets{};  // discoveries at which the guard had no socket to ask with
    // Discoveries from which another process, begun later, has the PID.
    std::set<int> newProcessAt{};
    std::set<int> passesAt{};  // discoveries of disconnect passes; the others are refreshes
  } cases[] = {
      {"a failure of the guard's own during one discovery, then sockets again: the server found, "
       "the forward never asked after",
       {{"forward", Kind::Silent}, {"server", Kind::Server}},
       4,
       {"", "server"},
       {{"forward", {2}}, {"server", {2}}},
       {1}},
      {"listeners that refuse are paused and asked again; one that answers as something else is not",
       {{"gone", Kind::Refusing}, {"phone", Kind::Garbage}, {"gone too", Kind::Refusing}},
       4,
       {""},
       {{"gone", {1, 2, 4}}, {"phone", {1}}, {"gone too", {1, 2, 4}}}},
      {"listeners that stay silent: asked after pauses that double, five minutes at most",
       {{"hung server", Kind::Silent}, {"forward", Kind::Silent}},
       80,
       {""},
       {{"hung server", {1, 2, 4, 8, 16, 32, 62}}, {"forward", {1, 2, 4, 8, 16, 32, 62}}}},
      {"a process under the PID of one that ended starts with no pause",
       {{"hung server", Kind::Silent}, {"forward", Kind::Silent}},
       12,
       {""},
       {{"hung server", {1, 2, 4, 8, 10, 11}}, {"forward", {1, 2, 4, 8, 10, 11}}},
       {},
       {10}},
      {"a process under the PID of one that ended: the ended one's server is not remembered for it",
       {{"server", Kind::Server}, {"forward", Kind::Silent}},
       4,
       {"server"},
       {{"server", {1, 3}}},
       {},
       {3}},
      {"passes ask paused listeners, once each; their silences lengthen the refreshes' pauses",
       {{"hung server", Kind::Silent}, {"forward", Kind::Silent}},
       22,
       {""},
       {{"hung server", {1, 2, 3, 5, 6, 22}}, {"forward", {1, 2, 3, 5, 6, 22}}},
       {},
       {},
       {3, 5, 6}},
      {"a server on another port listed before a forward: the forward gets no connection",
       {{"server", Kind::Server}, {"forward", Kind::Silent}},
       2,
       {"server"},
       {{"server", {1}}}},
  };
  // A discovery every 10 seconds, as the registry refresh runs it.
  const milliseconds kBetweenDiscoveries = seconds(10);
  for (const Case& c : cases) {
    std::map<std::string, Listener> listeners;
    std::vector<int> ports;
    ProbeLimits limits = kUnhurriedDiscovery;
    for (const auto& [name, kind] : c.listed) {
      const Listener& l = listeners.try_emplace(name, kind).first->second;
      ASSERT_NE(l.port(), 0) << c.why << ", " << name;
      ports.push_back(l.port());
      if (name == "default") limits.firstAsked = l.port();
    }
    std::map<int, std::string> nameOf;
    for (const auto& [name, l] : listeners) nameOf[l.port()] = name;

    forgetServerPortsExcept({});
    std::map<std::string, std::vector<int>> askedAt;
    steady_clock::time_point now = steady_clock::now();
    uint64_t started = 1000;
    for (int d = 1; d <= c.discoveries; ++d, now += kBetweenDiscoveries) {
      if (c.newProcessAt.count(d)) ++started;
      auto asked = std::make_shared<std::vector<int>>();
      auto mu = std::make_shared<std::mutex>();
      const bool withoutSockets = c.withoutSockets.count(d) > 0;
      ServerProbe probe = [asked, mu, withoutSockets](int port, steady_clock::time_point deadline,
                                                      const std::atomic<bool>& settled) {
        // What the request gives when no socket can be had
        // (server_probe_posix_test shows it with the descriptors used up).
        if (withoutSockets) return ProbeAnswer::LocalFailure;
        {
          std::lock_guard<std::mutex> lock(*mu);
          asked->push_back(port);
        }
        return askAdbServer(port, deadline, settled);
      };
      const Discovery kind = c.passesAt.count(d) ? Discovery::Pass : Discovery::Background;
      const int found = serverPortsOf({{1, ports, started}}, probe, limits, kind, now).front();
      const std::string& expected = c.found[std::min<size_t>(d, c.found.size()) - 1];
      EXPECT_EQ(found == 0 ? "" : nameOf[found], expected) << c.why << ", discovery " << d;
      std::lock_guard<std::mutex> lock(*mu);
      for (int port : *asked) askedAt[nameOf[port]].push_back(d);
    }
    EXPECT_EQ(askedAt, c.askedAt) << c.why;
    // Every request asked reached its listener, and no other did.
    for (const auto& [name, l] : listeners) {
      if (l.kind() == Kind::Refusing) continue;
      EXPECT_EQ(l.requests(), static_cast<int>(askedAt[name].size())) << c.why << ", " << name;
    }
  }
  forgetServerPortsExcept({});
}

TEST(ServerPortsOf, EveryListenerOfManySilentProcessesIsAskedAndTheServerFound) {
  // Eight processes of 10 listeners each that never answer (listening
  // sockets that accept nothing: the system takes the request in), and one
  // whose server is listed after three such forwards.
  std::vector<base::TcpListener> silent;
  auto silentPort = [&] {
    base::Result<base::TcpListener> l = base::tcpListen("127.0.0.1", 0);
    EXPECT_TRUE(l.ok()) << l.err.message();
    silent.push_back(std::move(l.value));
    return silent.back().port();
  };
  std::vector<AdbListeners> processes;
  for (int p = 0; p < 8; ++p) {
    processes.push_back({100 + p, {}});
    for (int i = 0; i < 10; ++i) processes.back().ports.push_back(silentPort());
  }
  testsupport::FakeAdbServer server;
  ASSERT_FALSE(server.start());
  processes.push_back({200, {silentPort(), silentPort(), silentPort(), server.port()}});
  ASSERT_FALSE(HasFailure());

  testsupport::CountingProbe counting;
  forgetServerPortsExcept({});
  ProbeLimits limits = kDiscoveryProbeLimits;
  limits.maxAtOnce = 16;
  std::vector<int> ports = serverPortsOf(processes, counting.probe(), limits);
  forgetServerPortsExcept({});

  ASSERT_EQ(ports.size(), processes.size());
  EXPECT_EQ(ports.back(), server.port()) << "the silent processes kept its server from being asked";
  for (int p = 0; p < 8; ++p) EXPECT_EQ(ports[p], 0) << "a listener that never answered was taken for the server";
  EXPECT_EQ(counting.asked(), 8 * 10 + 4) << "each listener asked once, none left unasked";
  EXPECT_LE(counting.mostAtOnce(), 16);
}

}  // namespace
}  // namespace guard
