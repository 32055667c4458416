// Feeds arbitrary bytes to the adb client as a server's reply: status,
// length fields, message and reply blocks, device lists. The reply comes
// over a real loopback connection from a one-connection-at-a-time server
// thread, so the client runs exactly the code it runs against a real server.
//
// The first input byte picks the request; the rest is the reply, after
// which the server closes the connection.
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "base/tcp.h"
#include "guard/gadbplusm/client.h"
#include "guard/gadbplusm/transport.h"

namespace {

class ReplyServer {
 public:
  ReplyServer() {
    auto listener = base::tcpListen("127.0.0.1", 0);
    if (listener.err) std::abort();
    listener_ = std::move(listener.value);
    port_ = listener_.port();
    std::thread([this] { serve(); }).detach();  // lives as long as the process
  }

  int port() const { return port_; }

  void setReply(std::string reply) {
    std::lock_guard<std::mutex> lock(mu_);
    reply_ = std::move(reply);
  }

 private:
  // Reads the whole request before answering: closing a socket with unread
  // bytes resets the connection, and a reset could drop reply bytes the
  // client has not read yet, which would make runs depend on timing.
  static bool readRequest(base::TcpConnection& conn) {
    auto header = gadbplusm::_readN(conn, 4);
    if (header.err) return false;
    auto length = gadbplusm::parseLengthField(header.value);
    if (length.err) return false;
    return !gadbplusm::_readN(conn, length.value).err;
  }

  void serve() {
    for (;;) {
      auto conn = listener_.accept();
      if (conn.err) continue;
      std::string reply;
      {
        std::lock_guard<std::mutex> lock(mu_);
        reply = reply_;
      }
      if (readRequest(conn.value)) (void)gadbplusm::_send(conn.value, reply);
      conn.value.close();
    }
  }

  base::TcpListener listener_;
  int port_ = 0;
  std::mutex mu_;
  std::string reply_;
};

ReplyServer& server() {
  static ReplyServer* s = new ReplyServer();  // never destroyed: its thread runs to the end
  return *s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ReplyServer& srv = server();
  srv.setReply(std::string(reinterpret_cast<const char*>(data) + 1, size - 1));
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
  return 0;
}
