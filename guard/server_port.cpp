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
  std::optional<uint64_t> started;            // the process's start time
};

// Held for a whole serverPortsOf, asking included.
std::mutex sightingsMutex;
std::unordered_map<int, Sighting> sightings;  // by PID
uint64_t discoveries = 0;                     // background serverPortsOf calls so far: the pauses count them

bool contains(const std::vector<int>& v, int x) { return std::find(v.begin(), v.end(), x) != v.end(); }

// `listed` in its order, only those in `among`.
std::vector<int> only(const std::vector<int>& listed, const std::vector<int>& among) {
  std::vector<int> out;
  for (int port : listed)
    if (contains(among, port)) out.push_back(port);
  return out;
}

// What is known of the process while it still lists a listener that may be
// its server, else a first sighting now. A process under the PID of one
// seen before, but begun at another time, replaced it: nothing of the
// ended one's (its server's port, its pauses) holds for it.
Sighting& sightingOf(const AdbListeners& process) {
  auto it = sightings.find(process.pid);
  if (it != sightings.end() && it->second.started == process.started &&
      !only(process.ports, it->second.candidates).empty())
    return it->second;
  Sighting& fresh = sightings[process.pid];
  fresh = {process.ports, process.ports.size() == 1, {}, process.started};
  return fresh;
}

// Whether the listener is asked in a background discovery: always, unless it
// stayed silent k times in a row; then at the 2^(k-1)-th background discovery
// after, or once the longest pause has passed.
bool due(const Sighting& s, int port, TimePoint now) {
  auto it = s.silences.find(port);
  if (it == s.silences.end()) return true;
  const Silence& quiet = it->second;
  const uint64_t pause = uint64_t{1} << std::min(quiet.times - 1, 62);
  return discoveries - quiet.discovery >= pause || now - quiet.at >= kLongestSilentPause;
}

void learn(Sighting& s, const ListenerAnswers& answers, TimePoint now) {
  if (answers.server != 0) {
    s = {{answers.server}, true, {}, s.started};
    return;
  }
  for (int port : answers.others) s.silences.erase(port);
  std::erase_if(s.candidates, [&](int port) { return contains(answers.others, port); });
  // A refusal is no answer for good either (a full backlog): paused as a
  // silence, and asked again.
  for (const std::vector<int>* unanswered : {&answers.silent, &answers.refused}) {
    for (int port : *unanswered) {
      Silence& quiet = s.silences[port];
      quiet = {quiet.times + 1, discoveries, now};
    }
  }
}

}  // namespace

std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, const ServerProbe& probe,
                               const ProbeLimits& limits, Discovery kind, TimePoint now) {
  std::lock_guard<std::mutex> lock(sightingsMutex);
  const bool pass = kind == Discovery::Pass;
  // A pass does not count towards the pauses: they spare the refresh's
  // every-10-seconds writes, of which a pass is none.
  if (!pass) ++discoveries;
  std::vector<int> ports(processes.size(), 0);
  std::vector<std::vector<int>> toAsk;
  std::vector<size_t> askedFor;
  for (size_t i = 0; i < processes.size(); ++i) {
    const AdbListeners& process = processes[i];
    if (process.ports.empty()) {
      sightings.erase(process.pid);
      continue;
    }
    if (process.told) {
      // What the process was told is its server; while it does not listen
      // there, it has none yet, and no forward of it is one.
      if (contains(process.ports, *process.told)) {
        sightings[process.pid] = {{*process.told}, true, {}, process.started};
        ports[i] = *process.told;
      } else {
        sightings.erase(process.pid);
      }
      continue;
    }
    Sighting& s = sightingOf(process);
    if (s.known) {
      ports[i] = s.candidates.front();
      continue;
    }
    std::vector<int> open = only(process.ports, s.candidates);
    if (!pass) std::erase_if(open, [&](int port) { return !due(s, port, now); });
    if (open.empty()) continue;
    toAsk.push_back(std::move(open));
    askedFor.push_back(i);
  }
  std::vector<ListenerAnswers> answers =
      toAsk.empty() ? std::vector<ListenerAnswers>{} : askListeners(toAsk, probe, limits);
  for (size_t k = 0; k < answers.size(); ++k) learn(sightings[processes[askedFor[k]].pid], answers[k], now);
  for (size_t i = 0; i < processes.size(); ++i) {
    if (ports[i] != 0 || processes[i].ports.empty() || processes[i].told) continue;
    auto it = sightings.find(processes[i].pid);
    if (it == sightings.end()) continue;
    if (it->second.known) {
      ports[i] = it->second.candidates.front();
    } else if (it->second.candidates.empty()) {
      // Every listener that may have been the server answered as something
      // else: the next discovery sees the process anew.
      sightings.erase(it);
    }
  }
  return ports;
}

std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, Discovery kind) {
  return serverPortsOf(processes, askAdbServer, kDiscoveryProbeLimits, kind);
}

int knownServerPort(int pid, std::optional<uint64_t> started) {
  std::lock_guard<std::mutex> lock(sightingsMutex);
  auto it = sightings.find(pid);
  if (it == sightings.end() || it->second.started != started || !it->second.known) return 0;
  return it->second.candidates.front();
}

void forgetServerPortsExcept(const std::vector<int>& livePids) {
  std::lock_guard<std::mutex> lock(sightingsMutex);
  std::erase_if(sightings, [&](const auto& entry) { return !contains(livePids, entry.first); });
}

}  // namespace guard
