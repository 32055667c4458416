// Measurements of the guard's hot paths for bench/run.sh, each printed as
// one line of numbers:
//
//   guard_bench pass PHONES SERVERS DELAY_MS ROUNDS
//       one disconnect pass with PHONES cloud phones spread over SERVERS
//       fake adb servers that answer every request after DELAY_MS;
//       prints the median pass and disconnect-phase times in ms.
//   guard_bench discovery ROUNDS
//       discovery with fake tasklist/netstat printing Windows-formatted
//       output for 8 adb processes; prints ms per discovery (tools
//       included), the number of tool runs per discovery, and us per
//       parse of the same output.
//   guard_bench forwards ROUNDS
//       discovery with 8 adb processes whose servers listen beside two
//       forwards each (one into a phone that never answers, listed before
//       the server's port; one into a phone that has gone); prints ms per
//       discovery when every process is asked anew and when the servers'
//       ports are remembered from the discovery before (the two in turn),
//       and ms per asking of one process's three listeners alone.
//   guard_bench paused ROUNDS
//       discovery with 8 adb processes, each with a forward into a phone
//       that never answers listed before its server, both silent to the
//       start-up discovery and a refresh (so the next refresh does not ask
//       them); prints ms per refresh (the paused listeners spared), per
//       disconnect pass's discovery while the servers are still silent
//       (every listener asked, each waited for until its own bound), and
//       per pass's discovery once they answer again (tools included in
//       all).
//   guard_bench listeners PROCESSES PER_PROCESS ROUNDS
//       the asking alone for PROCESSES adb processes first seen with
//       PER_PROCESS loopback listeners each, none of which answers (phones'
//       services that wait for their client); prints the median ms per
//       asking, the listeners asked and the most requests in flight at once.
//   guard_bench steady CYCLES TICKS
//       the steady state while the application runs: CYCLES heartbeat
//       cycles (real probes of a real listener, simulated pauses) and TICKS
//       registry refreshes (simulated 10-second timer, real discovery);
//       prints CPU us per cycle, CPU us per refresh (the guard, then its
//       tool children) and the CPU seconds of one hour extrapolated.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/format.h"
#include "base/tcp.h"
#include "guard/disconnect.h"
#include "guard/discovery.h"
#include "guard/heartbeat.h"
#include "guard/log_stream.h"
#include "guard/options.h"
#include "guard/registry.h"
#include "guard/server_port.h"
#include "guard/ticker.h"
#include "testing/counting_probe.h"
#include "testing/fake_adb_server.h"
#include "testing/fake_tools.h"
#include "testing/log_capture.h"

namespace {

using testsupport::FakeAdbServer;
using testsupport::okay;
using testsupport::Step;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// The fake Windows tools (testing/fake_tool.cpp) first on PATH, printing
// prepared output. Each run adds a line to their calls.
using testsupport::FakeTools;

int toolRuns(const FakeTools& tools) {
  const std::string calls = tools.calls();
  return static_cast<int>(std::count(calls.begin(), calls.end(), '\n'));
}

double msSince(steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(steady_clock::now() - t).count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The log lines, of which the two around the disconnect tasks are
// time-stamped.
struct PhaseClock {
  std::mutex mu;
  steady_clock::time_point started, finished;
  testsupport::LogCapture log{[this](const std::string& line) {
    auto now = steady_clock::now();
    std::lock_guard<std::mutex> lock(mu);
    if (line.rfind("开始并发断开", 0) == 0) started = now;
    if (line.rfind("✓ 已完成", 0) == 0) finished = now;
  }};
};

int pass(int phones, int serverCount, int delayMs, int rounds) {
  FakeTools tools;
  PhaseClock phase;
  std::vector<std::unique_ptr<FakeAdbServer>> servers;
  std::vector<int> ports;
  for (int s = 0; s < serverCount; ++s) {
    servers.push_back(std::make_unique<FakeAdbServer>());
    if (servers.back()->start()) return 1;
    ports.push_back(servers.back()->port());
  }
  tools.listAdbServers(ports);
  const milliseconds delay(delayMs);

  std::vector<double> passMs, phaseMs;
  for (int r = 0; r < rounds; ++r) {
    // Every request of the pass gets a delayed answer: the device list,
    // one state per listed phone, one disconnect per phone and server.
    for (int s = 0; s < serverCount; ++s) {
      std::string list;
      int listed = 0;
      for (int i = s; i < phones; i += serverCount, ++listed)
        list += base::format("47.%d.%d.1:5555\tdevice\n", i / 250, i % 250);
      servers[s]->pushScript({Step::pauseFor(delay), Step::send(okay(list))});
      for (int k = 0; k < listed; ++k) servers[s]->pushScript({Step::pauseFor(delay), Step::send(okay("device"))});
      for (int k = 0; k < phones; ++k)
        servers[s]->pushScript({Step::pauseFor(delay), Step::send(okay("disconnected it"))});
    }
    auto start = steady_clock::now();
    handleCloudPhoneOffline();
    passMs.push_back(msSince(start));
    std::lock_guard<std::mutex> lock(phase.mu);
    phaseMs.push_back(std::chrono::duration<double, std::milli>(phase.finished - phase.started).count());
  }
  std::printf("%.2f %.2f\n", median(passMs), median(phaseMs));
  return 0;
}

// tasklist /FI "IMAGENAME eq adb.exe" /FO CSV /NH and netstat -ano as a
// Windows 10 machine with 8 adb servers and a usual number of other
// connections prints them.
void realisticToolOutput(const FakeTools& tools) {
  std::string tasks, netstat = testsupport::kNetstatHeader;
  for (int i = 0; i < 8; ++i) {
    int pid = 4100 + 37 * i;
    tasks += base::format("\"adb.exe\",\"%d\",\"Console\",\"1\",\"%d,%03d K\"\r\n", pid, 8 + i, 532 + i);
    netstat += base::format("  TCP    127.0.0.1:%d         0.0.0.0:0              LISTENING       %d\r\n", 5037 + 2 * i, pid);
    netstat += base::format("  TCP    127.0.0.1:%d         127.0.0.1:%d        ESTABLISHED     %d\r\n", 5037 + 2 * i,
                            50100 + i, pid);
  }
  for (int i = 0; i < 120; ++i) {
    netstat += base::format("  TCP    192.168.1.23:%d      52.%d.%d.9:443        ESTABLISHED     %d\r\n", 49700 + i,
                            i % 200, i % 7, 900 + 13 * (i % 17));
    if (i % 4 == 0)
      netstat += base::format("  TCP    [::]:%d              [::]:0                 LISTENING       %d\r\n", 49664 + i, 700 + i);
    if (i % 3 == 0)
      netstat += base::format("  UDP    0.0.0.0:%d           *:*                                    %d\r\n", 5353 + i, 2200 + i);
  }
  tools.setOutput("tasklist", tasks);
  tools.setOutput("netstat", netstat);
}

int discovery(int rounds) {
  FakeTools tools;
  realisticToolOutput(tools);
  logstream::setWriter(nullptr);
  std::vector<double> ms;
  size_t found = 0;
  for (int r = 0; r < rounds; ++r) {
    auto start = steady_clock::now();
    found = FindADBProcessesFast().value.size();
    ms.push_back(msSince(start));
  }
  if (found != 8) return 1;
  int runsPerDiscovery = toolRuns(tools) / rounds;

  // The parsing alone, on the same text.
  FILE* t = ::popen("tasklist", "r");
  FILE* n = ::popen("netstat -ano", "r");
  std::string tasks, netstat;
  char buf[4096];
  size_t got;
  while ((got = std::fread(buf, 1, sizeof buf, t)) > 0) tasks.append(buf, got);
  while ((got = std::fread(buf, 1, sizeof buf, n)) > 0) netstat.append(buf, got);
  ::pclose(t);
  ::pclose(n);
  const int parses = 2000;
  int sink = 0;
  auto start = steady_clock::now();
  for (int r = 0; r < parses; ++r) {
    for (const ADBProcessInfo& p : guard::parseTasklistRows(tasks)) sink += guard::parseListeningPorts(netstat, p.PID).front();
  }
  double parseUs = msSince(start) * 1000 / parses;
  if (sink == 0) return 1;
  std::printf("%.2f %d %.1f\n", median(ms), runsPerDiscovery, parseUs);
  return 0;
}

int forwards(int rounds) {
  FakeTools tools;
  logstream::setWriter(nullptr);
  std::vector<std::unique_ptr<FakeAdbServer>> listeners;
  auto listen = [&](testsupport::Script script) -> FakeAdbServer* {
    listeners.push_back(std::make_unique<FakeAdbServer>());
    listeners.back()->setDefaultScript(std::move(script));
    return listeners.back()->start() ? nullptr : listeners.back().get();
  };
  std::string tasks, netstat = testsupport::kNetstatHeader;
  std::vector<int> serverPorts;
  for (int i = 0; i < 8; ++i) {
    const int pid = 4100 + 37 * i;
    FakeAdbServer* silent = listen({Step::stall()});
    FakeAdbServer* server = listen({});
    FakeAdbServer* gone = listen({Step::close()});
    if (!silent || !server || !gone) return 1;
    tasks += testsupport::tasklistRow(pid);
    netstat += testsupport::netstatListener(silent->port(), pid) + testsupport::netstatListener(server->port(), pid) +
               testsupport::netstatListener(gone->port(), pid);
    serverPorts.push_back(server->port());
  }
  tools.setOutput("tasklist", tasks);
  tools.setOutput("netstat", netstat);
  auto discoverOnce = [&](std::vector<double>* ms) {
    auto start = steady_clock::now();
    std::vector<ADBProcessInfo> found = FindADBProcessesFast().value;
    ms->push_back(msSince(start));
    std::vector<int> ports;
    for (const ADBProcessInfo& p : found) ports.push_back(p.Port);
    return ports == serverPorts;
  };
  // The two kinds of round take turns, so that both meet the same machine.
  std::vector<double> asked, remembered;
  for (int r = 0; r < rounds; ++r) {
    guard::forgetServerPortsExcept({});
    if (!discoverOnce(&asked) || !discoverOnce(&remembered)) return 1;
  }
  // The asking alone: one process's three listeners, without the tools.
  std::vector<int> first = {listeners[0]->port(), listeners[1]->port(), listeners[2]->port()};
  std::vector<double> choice;
  for (int r = 0; r < rounds; ++r) {
    auto start = steady_clock::now();
    if (guard::askListeners({first}, guard::askAdbServer, guard::kDiscoveryProbeLimits).front().server != serverPorts[0])
      return 1;
    choice.push_back(msSince(start));
  }
  std::printf("%.2f %.2f %.2f\n", median(asked), median(remembered), median(choice));
  return 0;
}

int paused(int rounds) {
  FakeTools tools;
  logstream::setWriter(nullptr);
  std::vector<std::unique_ptr<FakeAdbServer>> forwards, servers;
  std::string tasks, netstat = testsupport::kNetstatHeader;
  std::vector<int> serverPorts;
  for (int i = 0; i < 8; ++i) {
    const int pid = 4100 + 37 * i;
    forwards.push_back(std::make_unique<FakeAdbServer>());
    servers.push_back(std::make_unique<FakeAdbServer>());
    forwards.back()->setDefaultScript({Step::stall()});
    if (forwards.back()->start() || servers.back()->start()) return 1;
    tasks += testsupport::tasklistRow(pid);
    netstat += testsupport::netstatListener(forwards.back()->port(), pid) +
               testsupport::netstatListener(servers.back()->port(), pid);
    serverPorts.push_back(servers.back()->port());
  }
  tools.setOutput("tasklist", tasks);
  tools.setOutput("netstat", netstat);
  auto busy = [&](bool silent) {
    for (auto& s : servers) s->setDefaultScript(silent ? testsupport::Script{Step::stall()} : testsupport::Script{});
  };
  // Every listener silent twice from a fresh start: paused for the next
  // refresh.
  auto pause = [&] {
    guard::forgetServerPortsExcept({});
    busy(true);
    (void)FindADBProcessesFast();
    (void)FindADBProcessesFast();
  };
  auto timed = [&](guard::Discovery kind, std::vector<double>* ms) {
    auto start = steady_clock::now();
    std::vector<ADBProcessInfo> found = FindADBProcessesFast(kind).value;
    ms->push_back(msSince(start));
    std::vector<int> ports;
    for (const ADBProcessInfo& p : found) ports.push_back(p.Port);
    return ports == serverPorts;
  };
  std::vector<double> refresh, passSilent, passAnswering;
  for (int r = 0; r < rounds; ++r) {
    pause();
    if (timed(guard::Discovery::Background, &refresh)) return 1;  // nothing asked, nothing taken
    pause();
    if (timed(guard::Discovery::Pass, &passSilent)) return 1;
    pause();
    busy(false);
    if (!timed(guard::Discovery::Pass, &passAnswering)) return 1;
  }
  std::printf("%.2f %.2f %.2f\n", median(refresh), median(passSilent), median(passAnswering));
  return 0;
}

int silentListeners(int processCount, int perProcess, int rounds) {
  // Listening sockets that never accept: a request is taken in by the
  // system and never answered.
  std::vector<base::TcpListener> sockets;
  std::vector<guard::AdbListeners> processes;
  for (int p = 0; p < processCount; ++p) {
    processes.push_back({4100 + 37 * p, {}});
    for (int i = 0; i < perProcess; ++i) {
      auto l = base::tcpListen("127.0.0.1", 0);
      if (!l.ok()) {
        std::fprintf(stderr, "guard_bench: %s\n", l.err.message().c_str());
        return 1;
      }
      processes.back().ports.push_back(l.value.port());
      sockets.push_back(std::move(l.value));
    }
  }
  testsupport::CountingProbe counting;
  std::vector<double> ms;
  for (int r = 0; r < rounds; ++r) {
    guard::forgetServerPortsExcept({});
    auto start = steady_clock::now();
    (void)guard::serverPortsOf(processes, counting.probe(), guard::kDiscoveryProbeLimits);
    ms.push_back(msSince(start));
    // Requests still in flight end by the deadline; the next round starts
    // without them, so that its figure of requests at once is its own.
    counting.waitUntilIdle();
  }
  std::printf("%.1f %d %d\n", median(ms), counting.asked() / rounds, counting.mostAtOnce());
  return 0;
}

double cpuSeconds(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// A clock whose waits return at once at their deadline.
class InstantClock : public guard::Clock {
 public:
  TimePoint now() override { return now_; }
  void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
    if (deadline > now_) now_ = deadline;
  }

 private:
  TimePoint now_{};
};

int steady(int cycles, int ticks) {
  logstream::setWriter(nullptr);
  isConsoleMode = false;
  isLogEnabled = false;

  // The heartbeat while the application listens; the stand-in application
  // accepts and closes every connection on a thread of its own, whose CPU
  // time is not counted.
  auto app = base::tcpListen("127.0.0.1", 0);
  if (!app.ok()) return 1;
  const int port = app.value.port();
  std::atomic<bool> appStopping{false};
  std::thread acceptor([&] {
    while (!appStopping) {
      auto conn = app.value.accept();
      if (conn.ok()) (void)conn.value.close();
    }
  });
  auto stopApp = [&] {
    appStopping = true;
    (void)base::tcpConnect("127.0.0.1", port, milliseconds(1000));  // wakes accept()
    acceptor.join();
    (void)app.value.close();
  };
  int cycle = 0;
  double cpu0 = cpuSeconds(RUSAGE_THREAD), cpuAtStop = 0;
  guard::runHeartbeat({
      [&] { return isPortIdle(port); },
      [] {},
      [&](milliseconds d) {
        if (d == milliseconds(guard::kCheckIntervalMs) && ++cycle == cycles) {
          cpuAtStop = cpuSeconds(RUSAGE_THREAD);
          stopApp();
        }
      },
  });
  double perCycleUs = (cpuAtStop - cpu0) * 1e6 / cycles;

  // The registry refresh every 10 seconds, with 8 adb processes.
  FakeTools tools;
  realisticToolOutput(tools);
  InstantClock clock;
  guard::Ticker ticker(guard::kRefreshPeriod, clock);
  int ticked = 0;
  double self0 = cpuSeconds(RUSAGE_SELF), children0 = cpuSeconds(RUSAGE_CHILDREN);
  guard::runRegistryRefresh(ticker, [&](const std::atomic<bool>* cancel) {
    if (++ticked == ticks) ticker.stop();
    return FindADBProcessesFast(guard::Discovery::Background, cancel);
  });
  double refreshSelfUs = (cpuSeconds(RUSAGE_SELF) - self0) * 1e6 / ticks;
  double refreshChildrenUs = (cpuSeconds(RUSAGE_CHILDREN) - children0) * 1e6 / ticks;

  // One hour: a cycle every second (the probe is a loopback connect that
  // returns at once), a refresh every 10 seconds.
  const double hourSelf = (3600 * perCycleUs + 360 * refreshSelfUs) / 1e6;
  const double hourChildren = 360 * refreshChildrenUs / 1e6;
  std::printf("%.1f %.1f %.1f %.3f %.3f\n", perCycleUs, refreshSelfUs, refreshChildrenUs, hourSelf, hourChildren);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  if (a.size() == 5 && a[0] == "pass") return pass(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]), std::atoi(argv[5]));
  if (a.size() == 2 && a[0] == "discovery") return discovery(std::atoi(argv[2]));
  if (a.size() == 2 && a[0] == "forwards") return forwards(std::atoi(argv[2]));
  if (a.size() == 2 && a[0] == "paused") return paused(std::atoi(argv[2]));
  if (a.size() == 4 && a[0] == "listeners") return silentListeners(std::atoi(argv[2]), std::atoi(argv[3]), std::atoi(argv[4]));
  if (a.size() == 3 && a[0] == "steady") return steady(std::atoi(argv[2]), std::atoi(argv[3]));
  std::fprintf(stderr, "usage: guard_bench pass PHONES SERVERS DELAY_MS ROUNDS | discovery ROUNDS | forwards ROUNDS | paused ROUNDS | listeners PROCESSES PER_PROCESS ROUNDS | steady CYCLES TICKS\n");
  return 2;
}
