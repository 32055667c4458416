// Which of an adb process's loopback listeners is its server. Besides the
// server's own port, the process listens on a port for every
// "adb forward tcp:N" that a tool has set up (screen streaming, input,
// debuggers); those outlive the tool, and netstat may list one before the
// server's port. A request sent there goes to a service on a phone, and an
// answer, if any, comes from the phone.
#pragma once

#include <chrono>
#include <functional>
#include <vector>

namespace guard {

// How long the listeners of one process are asked, all at once. A local
// server answers in a millisecond; a forward whose phone never answers must
// not hold discovery for longer than this.
inline constexpr std::chrono::milliseconds kServerProbeBound(500);

// True when an adb server answers on 127.0.0.1:port before the deadline.
using ServerProbe = std::function<bool(int port, std::chrono::steady_clock::time_point deadline)>;

// The probe of a real server: one "host:version" request.
bool answersAsAdbServer(int port, std::chrono::steady_clock::time_point deadline);

struct ServerChoice {
  int port = 0;           // 0 when there is no candidate
  bool verified = false;  // a server answered on it
};

// With one candidate, that one, unasked. With several, each is asked once,
// all at the same time, and the first on which a server answers is chosen
// as soon as it has answered; when none answers within `bound`, the first
// candidate (netstat's first listener, as before forwards were known).
ServerChoice chooseServerPort(const std::vector<int>& candidates, const ServerProbe& probe,
                              std::chrono::milliseconds bound);

// The server's port of process `pid` among its loopback listeners in
// netstat order, or 0 when it has none. A verified port is remembered for
// as long as the process lists it and keeps its PID, so a process is asked
// once, not at every discovery.
int serverPortOf(int pid, const std::vector<int>& candidates);

// Forgets what serverPortOf remembered of processes not among `livePids`
// (their PIDs may be given to other processes).
void forgetServerPortsExcept(const std::vector<int>& livePids);

}  // namespace guard
