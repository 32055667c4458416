// Which of an adb process's loopback listeners is its server. Besides the
// server's own port, the process listens on a port for every
// "adb forward tcp:N" that a tool has set up; those outlive the tool, and
// netstat may list any number of them before the server's port.
//
// adb's own client starts a server with its port on the command line
// (server_command_line.h): a process whose command line names a port it
// listens on is known by it, and nothing is asked. Only a process whose
// command line names no port (or could not be read) has its listeners
// asked (server_probe.h). A server listens before any forward of it can
// exist, so the listeners of a process's first sighting hold its server,
// and one alone is it. What is learnt is remembered for as long as the
// process lives: the process, not its PID, which a process started after
// it ended may be given again.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "guard/gadbplusm/client.h"
#include "guard/server_probe.h"

namespace guard {

// How long each request waits for its answer. A local server answers in a
// millisecond, a busy one in a few hundred.
inline constexpr std::chrono::milliseconds kRequestBound(500);
// How long a request goes unanswered before the next listener of its
// process is asked too: past this the listener is likely a forward whose
// phone never answers.
inline constexpr std::chrono::milliseconds kRequestPatience(100);
// Of a process with many listeners, all are asked within about this.
inline constexpr std::chrono::milliseconds kAskingSpread(1000);
// Requests in flight at once, over all processes.
inline constexpr size_t kMaxProbesAtOnce = 64;

inline constexpr ProbeLimits kDiscoveryProbeLimits{kRequestBound, kRequestPatience, kAskingSpread,
                                                   gadbplusm::kDefaultAdbPort, kMaxProbesAtOnce};

// The longest pause before a listener that keeps silent is asked again by
// a background discovery. The pauses double from one such discovery (a
// listener silent k times in a row is asked again at the 2^(k-1)-th after),
// so that a forward into a phone's service is not written to every 10
// seconds for as long as its process lives; a disconnect pass asks it all
// the same, so that a server that was silent a while (busy, starting) is
// found by the first pass after it answers again.
inline constexpr std::chrono::minutes kLongestSilentPause(5);

// Who discovers. Start-up and the 10-second refresh spare the listeners that
// stayed silent or refused (the pauses above); a disconnect pass asks every
// listener that may be the server, paused or not: one that misses the
// server leaves the cloud phones it serves connected.
enum class Discovery { Background, Pass };

// One adb process as netstat and its command line show it.
struct AdbListeners {
  int pid = 0;
  std::vector<int> ports;  // its 127.0.0.1 listeners, in netstat order
  // When it began (base/process_start.h), which tells it from a later
  // process under the same PID; nothing when the system did not say.
  std::optional<uint64_t> started = std::nullopt;
  // The port its command line told it to listen on (server_command_line.h);
  // nothing when the command line names none or could not be read.
  std::optional<int> told = std::nullopt;
};

// The server's port of each process, or 0 for one without a server:
// - none for a process without listeners (an adb client);
// - the port its command line names when the process listens there, else
//   none (its server is not up yet; a forward is never taken for it);
// - else remembered from an earlier discovery while the process lists it;
// - else, for a process first seen with one listener, that one, unasked;
// - else the first of its first sighting's listeners where a server
//   answers: asked one after another in netstat order, the default port
//   first, each request with its own bound (askListeners); all processes
//   at once. Listeners added since are forwards and never asked; those that
//   answered as something else are not asked again; those that stayed
//   silent or refused are asked again by a background discovery after
//   pauses that double, and by a pass at once; a request that failed on
//   the guard's side changes nothing;
// - else none: a listener that has not answered as a server is never
//   taken for one. When every listener answered as something else, the
//   next discovery sees the process anew.
// A process seen with another start time than before is a new one. `now`
// times the pauses. Discoveries ask one after another, so a process is not
// asked twice at once.
std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, const ServerProbe& probe,
                               const ProbeLimits& limits, Discovery kind = Discovery::Background,
                               std::chrono::steady_clock::time_point now = std::chrono::steady_clock::now());
// The same with "host:version" requests and kDiscoveryProbeLimits.
std::vector<int> serverPortsOf(const std::vector<AdbListeners>& processes, Discovery kind = Discovery::Background);

// The server's port known of the process from an earlier discovery, for
// one whose listeners could not be listed this time (netstat failed): a
// failed tool is no sign that the process or its server has gone. 0 when
// none is known, or the process is not the one it was learnt of.
int knownServerPort(int pid, std::optional<uint64_t> started);

// Forgets what was learnt of processes not among `livePids` (their PIDs may
// be given to other processes).
void forgetServerPortsExcept(const std::vector<int>& livePids);

}  // namespace guard
