#include "guard/server_port.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <set>

#include "base/tcp.h"
#include "testing/counting_probe.h"
#include "testing/fake_adb_server.h"

namespace guard {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// Ports by what answers there: 50xx a server, 60xx a forward whose phone
// answers something else or closes, 70xx a forward whose phone stays silent.
constexpr int S = 5001, S2 = 5002, D = gadbplusm::kDefaultAdbPort;
constexpr int F = 6001, G = 6002, Q = 7001, Q2 = 7002;

ProbeAnswer answerOf(int port) {
  if (port == D || port / 100 == 50) return ProbeAnswer::Server;
  return port / 100 == 60 ? ProbeAnswer::Other : ProbeAnswer::Silent;
}

TEST(ServerPortsOf, ListenersAreAskedOnlyWhenTheServerCannotBeKnownOtherwise) {
  struct Discovery {
    std::vector<AdbListeners> processes;
    std::vector<int> ports;  // the server port found for each
    std::vector<int> asked;  // in the order asked
    std::set<int> busy{};       // servers that do not answer this time
    std::set<int> notServer{};  // listeners at a server's port that answer as something else
    std::set<int> failing{};    // requests that fail on the guard's side
  };
  struct Case {
    const char* why;
    std::vector<Discovery> discoveries;
  } cases[] = {
      {"one listener at first sight is the server; forwards beside it later are never asked",
       {{{{1, {S}}}, {S}, {}}, {{{1, {F, S, Q}}}, {S}, {}}, {{{1, {S}}}, {S}, {}}}},
      {"several at first sight are asked once, in netstat order; forwards made later are never asked",
       {{{{1, {F, S, G}}}, {S}, {F, S}}, {{{1, {F, S, G, Q}}}, {S}, {}}}},
      {"the default port is asked first", {{{{1, {F, Q, D}}}, {D}, {D}}}},
      {"the default port that is no server: the others are asked after it",
       {{{{1, {F, D, S}}}, {S}, {D, F, S}, {}, {D}}}},
      {"no server in time at the default port: the others are not asked while it may be the server",
       {{{{1, {Q, D}}}, {Q}, {D}, {D}}}},
      {"a failure on the guard's side at the default port: the others wait for its answer",
       {{{{1, {F, D}}}, {F}, {D}, {}, {}, {D}}, {{{1, {F, D}}}, {D}, {D}}}},
      {"processes are asked together, their listeners in turns",
       {{{{1, {F, S}}, {2, {G, Q, S2}}, {3, {S}}}, {S, S2, S}, {F, G, S, Q, S2}}}},
      {"no server in time: the first that may be it; only listeners that may be it asked again",
       {{{{1, {F, Q, S, Q2}}}, {Q}, {F, Q, S, Q2}, {S}},
        {{{1, {F, Q, S, Q2, G}}}, {Q}, {Q, S, Q2}, {S}},
        {{{1, {F, Q, S, Q2, G}}}, {S}, {Q, S}},
        {{{1, {F, Q, S, Q2, G}}}, {S}, {}}}},
      {"a failure on the guard's side is no answer: asked again at the next discovery",
       {{{{1, {F, S}}}, {F}, {F, S}, {}, {}, {F, S}}, {{{1, {F, S}}}, {S}, {F, S}}, {{{1, {F, S}}}, {S}, {}}}},
      {"every listener answered as something else: netstat's first, not asked again",
       {{{{1, {G, F}}}, {G}, {G, F}}, {{{1, {G, F}}}, {G}, {}}}},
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
      ServerProbe probe = [asked, mu, d](int port, steady_clock::time_point) {
        std::lock_guard<std::mutex> lock(*mu);
        asked->push_back(port);
        if (d.failing.count(port)) return ProbeAnswer::LocalFailure;
        if (d.notServer.count(port)) return ProbeAnswer::Other;
        return d.busy.count(port) ? ProbeAnswer::Silent : answerOf(port);
      };
      // One request at a time: the order of asking is the order of the
      // listeners' turns.
      const ProbeLimits limits{milliseconds(10000), milliseconds(10000), D, 1};
      EXPECT_EQ(serverPortsOf(d.processes, probe, limits), d.ports) << c.why << ", discovery " << i + 1;
      std::lock_guard<std::mutex> lock(*mu);
      EXPECT_EQ(*asked, d.asked) << c.why << ", discovery " << i + 1;
    }
  }
  forgetServerPortsExcept({});
}

// The bound that discovery promises for asking, whatever the number of
// processes and listeners; the test allows several times as much.
constexpr milliseconds kPromisedBound(500);

TEST(ServerPortsOf, ManyListenersAndSilentProcessesStayWithinTheBound) {
  // Eight processes of 125 listeners each that never answer (listening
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
    for (int i = 0; i < 125; ++i) processes.back().ports.push_back(silentPort());
  }
  testsupport::FakeAdbServer server;
  ASSERT_FALSE(server.start());
  processes.push_back({200, {silentPort(), silentPort(), silentPort(), server.port()}});
  ASSERT_FALSE(HasFailure());

  testsupport::CountingProbe counting;
  forgetServerPortsExcept({});
  const auto start = steady_clock::now();
  std::vector<int> ports = serverPortsOf(processes, counting.probe(), kDiscoveryProbeLimits);
  const auto took = steady_clock::now() - start;
  forgetServerPortsExcept({});

  const auto tookMs = std::chrono::duration_cast<milliseconds>(took).count();
  RecordProperty("asking_ms", static_cast<int>(tookMs));
  EXPECT_LT(tookMs, (4 * kPromisedBound).count());
  ASSERT_EQ(ports.size(), processes.size());
  EXPECT_EQ(ports.back(), server.port()) << "the silent processes kept its server from being asked";
  for (int p = 0; p < 8; ++p) EXPECT_EQ(ports[p], processes[p].ports.front());
  RecordProperty("listeners_asked", counting.asked());
  RecordProperty("most_at_once", counting.mostAtOnce());
  // One request at a time for each process, its listeners one after another.
  EXPECT_LE(counting.mostAtOnce(), static_cast<int>(std::min(kMaxProbesAtOnce, processes.size())));
  EXPECT_GT(counting.asked(), counting.mostAtOnce()) << "the silent listeners held every request until the bound";
}

}  // namespace
}  // namespace guard
