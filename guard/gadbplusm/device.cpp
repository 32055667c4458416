/*
 * Asks the server that listed a device for its state and maps the reply word to the package's own
 * names.
 */
#include "guard/gadbplusm/device.h"

#include "base/format.h"

namespace gadbplusm {

const std::map<std::string, DeviceState> deviceStateStrings = {
    {"", "disconnected"},
    {"offline", "offline"},
    {"device", "online"},
};

DeviceState deviceStateConv(const std::string& word) {
  auto it = deviceStateStrings.find(word);
  // Uses find because a const map has no operator[]; a word such as "recovery" gives "UNKNOWN".
  return it == deviceStateStrings.end() ? DeviceState("UNKNOWN") : it->second;
}

base::Result<DeviceState> Device::State() const {
  base::Result<std::string> reply =
      adbClient.executeCommand(base::format("host-serial:%s:get-state", serial));
  return {deviceStateConv(reply.value), reply.err};
}

}  // namespace gadbplusm
