// Which of an adb process's loopback listeners is its server. Besides the
// server's own port, the process listens on a port for every
// "adb forward tcp:N" that a tool has set up; those outlive the tool, and
// netstat may list one before the server's port. A server listens before
// any forward of it can exist, so the listeners of a process's first
// sighting hold its server, and one alone is it. Only a process first seen
// with several is asked (server_probe.h), and what is learnt is remembered
// for as long as the process lives: the process, not its PID, which a
// process started after it ended may be given again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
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
// one in a few; past this the listener counts as silent (and pauses, see
// kLongestSilentPause). The default port waits until the bound.
inline constexpr std::chrono::milliseconds kRequestPatience(100);
// Requests in flight at once, over all processes.
inline constexpr size_t kMaxProbesAtOnce = 16;

inline constexpr ProbeLimits kDiscoveryProbeLimits{kServerProbeBound, kRequestPatience, gadbplusm::kDefaultAdbPort,
                                                   kMaxProbesAtOnce};

// The longest pause before a listener that keeps silent is asked again by
// a background discovery. The pauses double from one such discovery (a
// listener silent k times in a row is asked again at the 2^(k-1)-th after),
// so that a forward into a phone's service is not written to every 10
// seconds for as long as its process lives; a disconnect pass asks it all
// the same, so that a server that was silent a while (busy, starting) is
// found by the first pass after it answers again.
inline constexpr std::chrono::minutes kLongestSilentPause(5);

// Who discovers. Start-up and the 10-second refresh spare the listeners that
// stayed silent (the pauses above); a disconnect pass asks every listener
// that may be the server, paused or not: one that misses the server leaves
// the cloud phones it serves connected.
enum class Discovery { Background, Pass };

// One adb process as netstat shows it.
struct AdbListeners {
  int pid = 0;
  std::vector<int> ports;  // its 127.0.0.1 listeners, in netstat order
  // When it began (base/process_start.h), which tells it from a later
  // process under the same PID; nothing when the system did not say.
  std::optional<uint64_t> started = std::nullopt;
};

// The server's port of each process, or 0 for one without listeners:
// - remembered from an earlier discovery while the process lists it;
// - else, for a process first seen with one listener, that one, unasked;
// - else the first of its first sighting's listeners where a server
//   answers: asked one after another in netstat order, the default port
//   first and, while it may be the server, alone (askListeners); all
//   processes at once within `limits.bound`. Listeners added since are
//   forwards and never asked; those that answered as something else are
//   not asked again; those that stayed silent are asked again by a
//   background discovery after pauses that double, and by a pass at once
//   (with untilTheBound: every one asked, and waited for until the bound);
//   a request that failed on the guard's side changes nothing;
// - else, when every one of them answered as something else, 0, and the
//   next discovery sees the process anew;
// - else (no server answered in time) the default port while it may be the
//   server, or the first listener that may be, in netstat order.
// A process seen with another start time than before is a new one. `now`
// times the pauses. Discoveries ask one after another, so a process is not
// asked twice at once.
std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, const ServerProbe& probe,
                               const ProbeLimits& limits, Discovery kind = Discovery::Background,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The same with "host:version" requests and kDiscoveryProbeLimits.
std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, Discovery kind = Discovery::Background);

// Forgets what was learnt of processes not among `livePids` (their PIDs may
// be given to other processes).
void forgetServerPortsExcept(const std::vector<int>& livePids);

}  // namespace guard
