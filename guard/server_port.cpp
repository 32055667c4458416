#include "guard/server_port.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>
#include <unordered_map>

#include "guard/gadbplusm/server_version.h"

namespace guard {

namespace {

std::mutex verifiedMutex;
std::unordered_map<int, int> verifiedPorts;  // PID -> port a server answered on

// What the probes of one choice share. The probes run on threads of their
// own that may outlive the choice (a forward that stays silent until the
// deadline), so the state is owned jointly.
struct ProbeRound {
  std::mutex mu;
  std::condition_variable changed;
  size_t finished = 0;
  int answered = 0;
};

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

}  // namespace

bool answersAsAdbServer(int port, std::chrono::steady_clock::time_point deadline) {
  return gadbplusm::ServerVersion("127.0.0.1", port, deadline).ok();
}

ServerChoice chooseServerPort(const std::vector<int>& candidates, const ServerProbe& probe,
                              std::chrono::milliseconds bound) {
  if (candidates.empty()) return {};
  if (candidates.size() == 1) return {candidates.front(), false};
  const auto deadline = std::chrono::steady_clock::now() + bound;
  auto round = std::make_shared<ProbeRound>();
  auto report = [round](int port, bool isServer) {
    std::lock_guard<std::mutex> lock(round->mu);
    if (isServer && round->answered == 0) round->answered = port;
    ++round->finished;
    round->changed.notify_all();
  };
  for (int port : candidates) {
    try {
      std::thread([report, probe, port, deadline] { report(port, probe(port, deadline)); }).detach();
    } catch (const std::system_error&) {
      report(port, false);  // no thread to be had: that listener stays unasked
    }
  }
  std::unique_lock<std::mutex> lock(round->mu);
  // Every probe ends by the deadline; the margin covers a thread that was
  // slow to be scheduled, not a probe that overran.
  round->changed.wait_until(lock, deadline + bound, [&] {
    return round->answered != 0 || round->finished == candidates.size();
  });
  if (round->answered != 0) return {round->answered, true};
  return {candidates.front(), false};
}

int serverPortOf(int pid, const std::vector<int>& candidates) {
  if (candidates.size() > 1) {
    std::lock_guard<std::mutex> lock(verifiedMutex);
    auto it = verifiedPorts.find(pid);
    if (it != verifiedPorts.end() && contains(candidates, it->second)) return it->second;
  }
  ServerChoice choice = chooseServerPort(candidates, answersAsAdbServer, kServerProbeBound);
  if (choice.verified) {
    std::lock_guard<std::mutex> lock(verifiedMutex);
    verifiedPorts[pid] = choice.port;
  }
  return choice.port;
}

void forgetServerPortsExcept(const std::vector<int>& livePids) {
  std::lock_guard<std::mutex> lock(verifiedMutex);
  for (auto it = verifiedPorts.begin(); it != verifiedPorts.end();) {
    it = contains(livePids, it->first) ? std::next(it) : verifiedPorts.erase(it);
  }
}

}  // namespace guard
