// Which of an adb process's loopback listeners is its server. Besides the
// server's own port, the process listens on a port for every
// "adb forward tcp:N" that a tool has set up; those outlive the tool, and
// netstat may list one before the server's port. A server listens before
// any forward of it can exist, so the listeners of a process's first
// sighting hold its server, and one alone is it. Only a process first seen
// with several is asked (server_probe.h), and what is learnt is remembered
// for as long as the process keeps its PID.
#pragma once

#include <chrono>
#include <cstddef>
#include <vector>

#include "guard/gadbplusm/client.h"
#include "guard/server_probe.h"

namespace guard {

// How long the asking of one discovery may take, whatever the number of
// processes and listeners. A local server answers in a millisecond; a
// forward whose phone never answers must not hold discovery longer.
inline constexpr std::chrono::milliseconds kServerProbeBound(500);
// How long one request waits for its answer before the next listener of
// its process is asked: a local server answers in a millisecond, a loaded
// one in a few; past this the listener counts as silent and is asked again
// at the next discovery. The default port waits until the bound.
inline constexpr std::chrono::milliseconds kRequestPatience(100);
// Requests in flight at once, over all processes.
inline constexpr size_t kMaxProbesAtOnce = 16;

inline constexpr ProbeLimits kDiscoveryProbeLimits{kServerProbeBound, kRequestPatience, gadbplusm::kDefaultAdbPort,
                                                   kMaxProbesAtOnce};

// One adb process as netstat shows it.
struct AdbListeners {
  int pid = 0;
  std::vector<int> ports;  // its 127.0.0.1 listeners, in netstat order
};

// The server's port of each process, or 0 for one without listeners:
// - remembered from an earlier discovery while the process lists it;
// - else, for a process first seen with one listener, that one, unasked;
// - else the first of its first sighting's listeners where a server
//   answers, asked one after another (see askListeners), all processes at
//   once within `limits.bound`; listeners added since are forwards and
//   never asked, and those that answered as something else are not asked
//   again;
// - else (no server answered in time) the first listener that may still be
//   the server, asked again at the next discovery.
// Discoveries ask one after another, so a process is not asked twice at once.
std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, const ServerProbe& probe,
                               const ProbeLimits& limits);
// The same with "host:version" requests and kDiscoveryProbeLimits.
std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes);

// Forgets what was learnt of processes not among `livePids` (their PIDs may
// be given to other processes).
void forgetServerPortsExcept(const std::vector<int>& livePids);

}  // namespace guard
