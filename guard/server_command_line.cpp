#include "guard/server_command_line.h"

#include <string_view>

namespace guard {

namespace {

// A decimal port, 1 to 65535.
std::optional<int> portOf(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  int port = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + (c - '0');
  }
  if (port < 1 || port > 65535) return std::nullopt;
  return port;
}

bool isLoopbackHost(std::string_view host) {
  return host == "localhost" || host == "127.0.0.1" || host == "::1" || host == "[::1]";
}

// "tcp:<port>" or "tcp:<host>:<port>" (an IPv6 host in brackets); other
// sockets (local:, localabstract:, acceptfd:, vsock:) have no TCP port.
std::optional<int> portOfSocket(std::string_view socket) {
  constexpr std::string_view kTcp = "tcp:";
  if (socket.substr(0, kTcp.size()) != kTcp) return std::nullopt;
  socket.remove_prefix(kTcp.size());
  const size_t colon = socket.rfind(':');
  if (colon == std::string_view::npos) return portOf(socket);
  if (!isLoopbackHost(socket.substr(0, colon))) return std::nullopt;
  return portOf(socket.substr(colon + 1));
}

}  // namespace

std::optional<int> serverPortNamed(const std::vector<std::string>& args) {
  // adb reads its options and the words that make it a server in one loop,
  // in any order, up to the first argument it does not know; a value of
  // -s, -H and -P may be joined to the option.
  bool server = false;
  std::optional<std::string_view> socket, host, port;
  for (size_t i = 1; i < args.size(); ++i) {
    const std::string_view arg = args[i];
    const bool hasNext = i + 1 < args.size();
    auto valueOf = [&](std::string_view option) -> std::optional<std::string_view> {
      if (arg.size() > option.size()) return arg.substr(option.size());
      if (!hasNext) return std::nullopt;
      return std::string_view(args[++i]);
    };
    if (arg == "server") {
      server = true;
    } else if (arg == "nodaemon" || arg == "fork-server" || arg == "-a" || arg == "-d" || arg == "-e" ||
               arg == "--exit-on-write-error") {
    } else if (arg == "--reply-fd" || arg == "-t" || arg == "-p" || arg == "--one-device") {
      if (!hasNext) return std::nullopt;
      ++i;
    } else if (arg == "-L") {
      if (!hasNext) return std::nullopt;
      socket = args[++i];
    } else if (arg.substr(0, 2) == "-s") {
      if (!valueOf("-s")) return std::nullopt;
    } else if (arg.substr(0, 2) == "-H") {
      host = valueOf("-H");
      if (!host) return std::nullopt;
    } else if (arg.substr(0, 2) == "-P") {
      port = valueOf("-P");
      if (!port) return std::nullopt;
    } else {
      break;  // a command: the rest is its own
    }
  }
  if (!server) return std::nullopt;
  if (socket) return host || port ? std::nullopt : portOfSocket(*socket);
  if (host && !isLoopbackHost(*host)) return std::nullopt;
  return port ? portOf(*port) : std::nullopt;
}

}  // namespace guard
