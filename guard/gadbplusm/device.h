// A device as one adb server listed it.
#pragma once

#include <map>
#include <string>

#include "base/error.h"
#include "guard/gadbplusm/client.h"

namespace gadbplusm {

// "online", "offline", "disconnected" or "UNKNOWN".
using DeviceState = std::string;

// The server's state word to DeviceState; filled before main and only read.
extern const std::map<std::string, DeviceState> deviceStateStrings;

// deviceStateStrings[word], "UNKNOWN" for a word that is not in the table.
DeviceState deviceStateConv(const std::string& word);

struct Device {
  Client adbClient;  // the server that listed it
  std::string serial;
  std::map<std::string, std::string> attrs;

  // Asks adbClient "host-serial:<serial>:get-state". A failed request gives
  // "disconnected" together with its error.
  base::Result<DeviceState> State() const;

  std::string Serial() const { return serial; }
};

}  // namespace gadbplusm
