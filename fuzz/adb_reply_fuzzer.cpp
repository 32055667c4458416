// Feeds arbitrary bytes to the adb client as a server's reply: status,
// length fields, message and reply blocks, device lists. The reply comes
// over a real loopback connection from the tests' fake adb server, so the
// client runs exactly the code it runs against a real server.
//
// The first input byte picks the request; the rest is the reply, after
// which the server closes the connection. The server reads the whole
// request before it answers: closing a socket with unread bytes resets the
// connection, and a reset could drop reply bytes the client has not read
// yet, which would make runs depend on timing.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "guard/gadbplusm/client.h"
#include "guard/gadbplusm/transport.h"
#include "testing/fake_adb_server.h"

namespace {

testsupport::FakeAdbServer& server() {
  // Never destroyed: it serves until the process ends.
  static testsupport::FakeAdbServer* s = [] {
    auto* made = new testsupport::FakeAdbServer(testsupport::FakeAdbServer::Serving::OneAtATime);
    if (made->start()) std::abort();
    return made;
  }();
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  testsupport::FakeAdbServer& srv = server();
  srv.setDefaultScript({testsupport::Step::send(std::string(reinterpret_cast<const char*>(data) + 1, size - 1))});
  gadbplusm::Client client{"127.0.0.1", srv.port()};

  switch (data[0] % 4) {
    case 0: {
      auto devices = client.DeviceList();
      for (const auto& d : devices.value) {
        // Only listed devices in state "device" come back, each with a serial.
        if (d.serial.empty() || d.adbClient.port != srv.port()) std::abort();
      }
      break;
    }
    case 1:
      (void)client.Disconnect("203.0.113.7", 5555);
      break;
    case 2: {
      gadbplusm::Device device{client, "203.0.113.7:5555", {}};
      auto state = device.State();
      if (state.value.empty()) std::abort();
      break;
    }
    default:
      (void)client.executeCommand("host:version", true);
      break;
  }
  srv.clearRequests();  // nothing of a run stays behind
  return 0;
}
