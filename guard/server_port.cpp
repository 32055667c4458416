#include "guard/server_port.h"

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <unordered_map>

namespace guard {

namespace {

using TimePoint = std::chrono::steady_clock::time_point;

// A listener that gave no answer when it was last asked.
struct Silence {
  int times = 0;           // in a row
  uint64_t discovery = 0;  // the discovery that last asked it
  TimePoint at;
};

struct Sighting {
  std::vector<int> candidates;  // the first sighting's listeners that may still be the server
  bool known = false;           // candidates holds the server alone
  std::unordered_map<int, Silence> silences;  // by port, candidates silent when last asked
};

// Held for a whole serverPortsOf, asking included.
std::mutex sightingsMutex;
std::unordered_map<int, Sighting> sightings;  // by PID
uint64_t discoveries = 0;                     // serverPortsOf calls so far

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// `listed` in its order, only those in `among`.
std::vector<int> only(const std::vector<int>& listed, const std::vector<int>& among) {
  std::vector<int> out;
  for (int port : listed)
    if (contains(among, port)) out.push_back(port);
  return out;
}

// What is known of the process while it still lists a listener that may be
// its server, else a first sighting now.
Sighting& sightingOf(const AdbListeners& process) {
  auto it = sightings.find(process.pid);
  if (it != sightings.end() && !only(process.ports, it->second.candidates).empty()) return it->second;
  Sighting& fresh = sightings[process.pid];
  fresh = {process.ports, process.ports.size() == 1, {}};
  return fresh;
}

// Whether the listener is asked in this discovery: always, unless it stayed
// silent k times in a row; then at the 2^(k-1)-th discovery after, or once
// the longest pause has passed.
bool due(const Sighting& s, int port, TimePoint now) {
  auto it = s.silences.find(port);
  if (it == s.silences.end()) return true;
  const Silence& quiet = it->second;
  const uint64_t pause = uint64_t{1} << std::min(quiet.times - 1, 62);
  return discoveries - quiet.discovery >= pause || now - quiet.at >= kLongestSilentPause;
}

void learn(Sighting& s, const ListenerAnswers& answers, TimePoint now) {
  if (answers.server != 0) {
    s = {{answers.server}, true, {}};
    return;
  }
  for (int port : answers.others) s.silences.erase(port);
  std::erase_if(s.candidates, [&](int port) { return contains(answers.others, port); });
  for (int port : answers.silent) {
    Silence& quiet = s.silences[port];
    quiet = {quiet.times + 1, discoveries, now};
  }
}

// Without a server's answer: the port asked first while it may be the
// server, else the first listed that may be; 0 when none may.
int likeliestServer(const AdbListeners& process, const Sighting& s, int firstAsked) {
  const std::vector<int> open = only(process.ports, s.candidates);
  if (contains(open, firstAsked)) return firstAsked;
  return open.empty() ? 0 : open.front();
}

}  // namespace

std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, const ServerProbe& probe,
                               const ProbeLimits& limits, TimePoint now) {
  std::lock_guard<std::mutex> lock(sightingsMutex);
  ++discoveries;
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
    const std::vector<int> open = only(process.ports, s.candidates);
    // The others wait for the first-asked port's answer (askListeners),
    // also while it pauses.
    if (contains(open, limits.firstAsked) && !due(s, limits.firstAsked, now)) continue;
    std::vector<int> dueNow;
    for (int port : open)
      if (due(s, port, now)) dueNow.push_back(port);
    if (dueNow.empty()) continue;
    toAsk.push_back(std::move(dueNow));
    askedFor.push_back(i);
  }
  std::vector<ListenerAnswers> answers =
      toAsk.empty() ? std::vector<ListenerAnswers>{} : askListeners(toAsk, probe, limits);
  for (size_t k = 0; k < answers.size(); ++k) learn(sightings[processes[askedFor[k]].pid], answers[k], now);
  for (size_t i = 0; i < processes.size(); ++i) {
    if (ports[i] != 0 || processes[i].ports.empty()) continue;
    const Sighting& s = sightings[processes[i].pid];
    ports[i] = s.known ? s.candidates.front() : likeliestServer(processes[i], s, limits.firstAsked);
    // Every listener that may have been the server answered as something
    // else: the next discovery sees the process anew.
    if (ports[i] == 0) sightings.erase(processes[i].pid);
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
