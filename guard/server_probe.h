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
  // The listener answered, not as a server: it refused or reset the
  // connection, closed it, or replied something else.
  Other,
  Silent,  // nothing complete before the deadline: a busy server, or a phone's service
  // Not asked after all: the request failed on this side (no socket, no
  // buffers, no local port), which tells nothing of the listener.
  LocalFailure,
};

using ServerProbe =
    std::function<ProbeAnswer(int port, std::chrono::steady_clock::time_point deadline)>;

// One "host:version" request to 127.0.0.1:port.
ProbeAnswer askAdbServer(int port, std::chrono::steady_clock::time_point deadline);

struct ProbeLimits {
  std::chrono::milliseconds bound{0};  // for the whole asking, every process together
  // How long one request waits for its answer before the next listener of
  // its process is asked, so that a silent forward does not keep the
  // server behind it from being asked.
  std::chrono::milliseconds patience{0};
  // The port where a server usually is: asked first among its process's
  // listeners and waited for until the bound; the others are asked only
  // once it has answered as something else, so that a server busy there
  // does not have its forwards asked meanwhile.
  int firstAsked = 0;
  size_t maxAtOnce = 1;  // requests in flight at once, over all processes (threads, sockets)
  // A disconnect pass's asking: every request waits for its answer until
  // the bound, and the next listener of its process is asked meanwhile,
  // once `patience` or the process's share of the time left (that time
  // divided by the listeners it has left to ask, this one included) has
  // passed without an answer. So every listener is asked before the bound,
  // and a server that answers before it is found wherever netstat lists it.
  bool untilTheBound = false;
};

// What the asking learnt of one process's listeners. A listener in none of
// the lists was not asked: the bound passed first, or this side failed.
struct ListenerAnswers {
  int server = 0;           // where a server answered; 0 when none did in time
  std::vector<int> others;  // listeners that answered, but not as a server
  std::vector<int> silent;  // listeners asked that gave no answer by their deadline
};

// Asks the listeners of each process (`listenersOf`, one list per process,
// in netstat order) one after another, `limits.firstAsked` first, until a
// server answers among them, so that no listener after the server is
// touched once it has answered. The processes are asked at the same time,
// in turns, by at most `maxAtOnce` threads, each process with one request
// in flight at most (without `untilTheBound`). Listeners not asked by
// `bound` stay unasked. It returns once no process has a listener left to
// ask now (its server found, every listener asked, or the rest held by the
// first-asked port) and no request is in flight, or once the bound has
// passed and the requests in flight then have ended by their deadlines: no
// thread outlives the call, which takes no longer than `bound`.
std::vector<ListenerAnswers> askListeners(const std::vector<std::vector<int>>& listenersOf,
                                          const ServerProbe& probe, const ProbeLimits& limits);

}  // namespace guard
