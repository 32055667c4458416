#include "guard/server_port.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace guard {

namespace {

struct Sighting {
  std::vector<int> seen;        // the listeners of the first sighting: the server is among them
  std::vector<int> candidates;  // those of `seen` that may still be the server
  bool known = false;           // candidates holds the server alone
};

// Held for a whole serverPortsOf, asking included.
std::mutex sightingsMutex;
std::unordered_map<int, Sighting> sightings;  // by PID

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// `listed` in its order, only those in `among`.
std::vector<int> only(const std::vector<int>& listed, const std::vector<int>& among) {
  std::vector<int> out;
  for (int port : listed)
    if (contains(among, port)) out.push_back(port);
  return out;
}

// What is known of the process: the sighting remembered while the process
// still lists its server (or, not yet known, any listener of its first
// sighting), else a first sighting now.
Sighting& sightingOf(const AdbListeners& process) {
  auto it = sightings.find(process.pid);
  if (it != sightings.end()) {
    const Sighting& s = it->second;
    const bool current = s.known ? contains(process.ports, s.candidates.front())
                                 : !only(process.ports, s.seen).empty();
    if (current) return it->second;
  }
  Sighting& fresh = sightings[process.pid];
  fresh = {process.ports, process.ports, process.ports.size() == 1};
  return fresh;
}

}  // namespace

std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, const ServerProbe& probe,
                               const ProbeLimits& limits) {
  std::lock_guard<std::mutex> lock(sightingsMutex);
  std::vector<int> ports(processes.size(), 0);
  std::vector<std::vector<int>> toAsk;
  std::vector<size_t> askedFor;
  for (size_t i = 0; i < processes.size(); ++i) {
    const AdbListeners& process = processes[i];
    if (process.ports.empty()) {
      sightings.erase(process.pid);
      continue;
    }
    Sighting& s = sightingOf(process);
    if (s.known) {
      ports[i] = s.candidates.front();
      continue;
    }
    std::vector<int> open = only(process.ports, s.candidates);
    if (open.empty()) continue;  // nothing left to ask; the fallback below
    toAsk.push_back(std::move(open));
    askedFor.push_back(i);
  }
  std::vector<ListenerAnswers> answers =
      toAsk.empty() ? std::vector<ListenerAnswers>{} : askListeners(toAsk, probe, limits);
  for (size_t k = 0; k < answers.size(); ++k) {
    Sighting& s = sightings[processes[askedFor[k]].pid];
    if (answers[k].server != 0) {
      s.candidates = {answers[k].server};
      s.known = true;
    } else {
      std::erase_if(s.candidates, [&](int port) { return contains(answers[k].others, port); });
    }
  }
  for (size_t i = 0; i < processes.size(); ++i) {
    if (ports[i] != 0 || processes[i].ports.empty()) continue;
    // Known now, or the first listener that may still be the server; when
    // none may be, netstat's first, as before servers were told from
    // forwards.
    std::vector<int> open = only(processes[i].ports, sightings[processes[i].pid].candidates);
    ports[i] = open.empty() ? processes[i].ports.front() : open.front();
  }
  return ports;
}

std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes) {
  return serverPortsOf(processes, askAdbServer, kDiscoveryProbeLimits);
}

void forgetServerPortsExcept(const std::vector<int>& livePids) {
  std::lock_guard<std::mutex> lock(sightingsMutex);
  std::erase_if(sightings, [&](const auto& entry) { return !contains(livePids, entry.first); });
}

}  // namespace guard
