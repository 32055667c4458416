// Asking the loopback listeners of adb processes which one is the server.
// Besides the server's own port, an adb process listens on a port for every
// "adb forward tcp:N" that a tool has set up (screen streaming, input,
// debuggers). A connection there goes to a service on a phone, and several
// such services take the first connection that arrives as theirs, so a
// listener is asked only when the server cannot be known otherwise (from
// the process's command line, or from an earlier answer: server_port.h),
// and no more of them than needed.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <vector>

namespace guard {

enum class ProbeAnswer {
  Server,  // answered "host:version" as an adb server does
  // The listener answered, not as a server: it closed the connection or
  // replied something else.
  Other,
  Silent,  // nothing complete before the deadline: a busy server, or a phone's service
  // The connection was refused or reset: a server whose listen backlog is
  // full answers so on Windows, as does a listener that has just gone. It
  // tells nothing for good; the listener is asked again later.
  Refused,
  // Not asked after all: the request failed on this side (no socket, no
  // buffers, no local port), which tells nothing of the listener.
  LocalFailure,
};

// One request to `port`, answered by `deadline`. `settled` turns true once
// another listener of the same process has answered as its server: the
// request's answer is no longer wanted, and it may give up waiting for it
// (the answer is then Silent).
using ServerProbe = std::function<ProbeAnswer(int port, std::chrono::steady_clock::time_point deadline,
                                              const std::atomic<bool>& settled)>;

// One "host:version" request to 127.0.0.1:port.
ProbeAnswer askAdbServer(int port, std::chrono::steady_clock::time_point deadline, const std::atomic<bool>& settled);

struct ProbeLimits {
  // How long each request waits for its answer, the connect included: its
  // own, from when it is made, whatever the requests before it took.
  std::chrono::milliseconds bound{0};
  // How long a request goes without an answer before the next listener of
  // its process is asked as well (at once when it answered as no server),
  // so that a silent forward does not keep the server behind it waiting...
  std::chrono::milliseconds patience{0};
  // ...and at most this divided by the process's listeners, so that with
  // many forwards all of them are asked within about this time.
  std::chrono::milliseconds spread{0};
  // The port where a server usually is: asked first among its process's
  // listeners; the others wait for its answer (or its bound), so that a
  // server busy there does not have its forwards asked meanwhile.
  int firstAsked = 0;
  // Requests in flight at once, over all processes (threads, sockets). A
  // request beyond waits for one to end; none is left unasked.
  size_t maxAtOnce = 1;
};

// What the asking learnt of one process's listeners. A listener in none of
// the lists was not asked (its server had answered first) or failed on
// this side.
struct ListenerAnswers {
  int server = 0;            // where a server answered; 0 when none did
  std::vector<int> others;   // listeners that answered, but not as a server
  std::vector<int> silent;   // listeners that gave no answer by their deadline
  std::vector<int> refused;  // listeners that refused or reset the connection
};

// Asks the listeners of each process (`listenersOf`, one list per process,
// in netstat order) one after another, `limits.firstAsked` first, until a
// server answers among them, so that no listener after the server is
// touched once it has answered. The processes are asked at the same time.
// Every listener before the server is asked, each request with its own
// bound. Returns once every process has its server or has had every
// listener asked, and every request made has ended (by its own deadline at
// the latest, at once when its process's server has answered): no thread
// outlives the call.
std::vector<ListenerAnswers> askListeners(const std::vector<std::vector<int>>& listenersOf,
                                          const ServerProbe& probe, const ProbeLimits& limits);

}  // namespace guard
