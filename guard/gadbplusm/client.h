// A client of one adb server. It only names the server: every operation
// opens a fresh connection, makes one request, reads the reply and closes
// the connection, so any number of threads may use one Client at once.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "guard/gadbplusm/transport.h"

namespace gadbplusm {

inline constexpr int kDefaultAdbPort = 5037;

struct Device;

struct Client {
  std::string host;
  int port = 0;

  // The devices the server lists as "device", in the server's order.
  base::Result<std::vector<Device>> DeviceList() const;

  // Disconnects a network device: "host:disconnect:<ip>[:<port>]".
  // Succeeds only when the server's reply begins with "disconnected".
  base::Error Disconnect(const std::string& ip, std::optional<int> port = std::nullopt) const;

  base::Result<transport> createTransport() const;

  // One exchange: send, verify the status, read the reply block (unless
  // onlyVerifyResponse). The connection is closed on every way out.
  base::Result<std::string> executeCommand(const std::string& command,
                                           bool onlyVerifyResponse = false) const;
};

// Makes a client after a test connection to host:port (5037 by default);
// nothing is sent on it. On failure the client is empty.
base::Result<Client> NewClientWith(const std::string& host,
                                   std::optional<int> port = std::nullopt);

// NewClientWith("127.0.0.1").
base::Result<Client> NewClient();

}  // namespace gadbplusm

// Device is part of the client's interface (DeviceList returns it).
#include "guard/gadbplusm/device.h"
