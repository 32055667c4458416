// Asking the loopback listeners of adb processes which one is the server.
// Besides the server's own port, an adb process listens on a port for every
// "adb forward tcp:N" that a tool has set up (screen streaming, input,
// debuggers). A connection there goes to a service on a phone, and several
// such services take the first connection that arrives as theirs, so a
// listener is asked only when the server cannot be known otherwise
// (server_port.h decides when), and no more of them than needed.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace guard {

enum class ProbeAnswer {
  Server,  // answered "host:version" as an adb server does
  Other,   // answered something else, closed, or refused: not a server
  Silent,  // nothing complete before the deadline: a busy server, or a phone's service
};

using ServerProbe =
    std::function<ProbeAnswer(int port, std::chrono::steady_clock::time_point deadline)>;

// One "host:version" request to 127.0.0.1:port.
ProbeAnswer askAdbServer(int port, std::chrono::steady_clock::time_point deadline);

struct ProbeLimits {
  std::chrono::milliseconds bound{0};  // for the whole asking, every process together
  // How long one request waits for its answer, so that silent listeners do
  // not hold every thread until the bound while others wait their turn.
  std::chrono::milliseconds patience{0};
  // A port asked alone, for `headStart`, before the other listeners of its
  // process: where a server usually is, so that they need not be asked. It
  // waits for its answer until the bound.
  int firstAsked = 0;
  std::chrono::milliseconds headStart{0};
  size_t maxAtOnce = 1;  // requests in flight at once (threads, sockets)
};

struct ListenerAnswers {
  int server = 0;           // where a server answered; 0 when none did in time
  std::vector<int> others;  // listeners that answered, but not as a server
};

// Asks the listeners of each process (`listenersOf`, one list per process,
// in the order to ask them) until a server answers among them, all
// processes at the same time: their listeners are taken in turn (the first
// of each, then the second of each, ...) by at most `maxAtOnce` threads.
// Has its answers as soon as every process has its server or has answered
// everything, and at the latest at `bound`; listeners not asked by then
// stay unasked. It returns once the requests still in flight then (a silent
// listener's) have ended by their deadlines: no thread outlives the call,
// which takes no longer than `bound`.
std::vector<ListenerAnswers> askListeners(const std::vector<std::vector<int>>& listenersOf,
                                          const ServerProbe& probe, const ProbeLimits& limits);

}  // namespace guard
