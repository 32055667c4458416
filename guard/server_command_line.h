// The port an adb server was told to listen on, read from its command line.
// adb's own client starts a server as "adb -L tcp:<port> fork-server server
// --reply-fd <n>" (older clients: "adb -P <port> fork-server server"), and
// a server started by hand is "adb [-P <port> | -L <socket>] nodaemon
// server". The port on the command line is the server's; every other
// loopback listener of the process is a forward.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace guard {

// The loopback port that `args` (program first) tell an adb server to
// listen on; nothing for a command line of anything but a server (a client
// such as "adb shell" or "adb -P 5038 forward ..."), for one that names no
// port (the server then takes it from its environment, or 5037), and for
// one adb refuses (-L beside -H or -P, a port that is not one, a host other
// than the loopback, which a server cannot listen on).
std::optional<int> serverPortNamed(const std::vector<std::string>& args);

}  // namespace guard
