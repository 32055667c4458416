// An in-process stand-in for an adb server, for tests, fuzzers and
// benchmarks. It listens on 127.0.0.1 (port 0 by default), records every
// request, and answers either from a script queued for the next connection
// (exact bytes, pauses between pieces, an early close, a stall), or from the
// default script when one is set, or else from a device table the way a
// real server answers "host:version", "host:devices",
// "host-serial:<serial>:get-state" and "host:disconnect:<address>".
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/tcp.h"

namespace testsupport {

// One step of a scripted reply, run after the connection's request was read.
struct Step {
  enum class Kind { Send, Pause, Close, Stall };
  Kind kind = Kind::Send;
  std::string bytes;
  std::chrono::milliseconds pause{0};

  static Step send(std::string bytes) { return {Kind::Send, std::move(bytes), {}}; }
  // Lets a reply arrive in separate pieces.
  static Step pauseFor(std::chrono::milliseconds d) { return {Kind::Pause, {}, d}; }
  // Closes the connection at once (the rest of the script is dropped).
  static Step close() { return {Kind::Close, {}, {}}; }
  // Keeps the connection open without a byte more until the client closes
  // it or the server stops.
  static Step stall() { return {Kind::Stall, {}, {}}; }
};
using Script = std::vector<Step>;

// Reply builders: "%04x" length blocks and the two statuses.
std::string block(std::string_view data);
std::string okay(std::string_view payload);  // "OKAY" + block(payload)
std::string fail(std::string_view message);  // "FAIL" + block(message)

struct FakeDevice {
  std::string serial;  // "1.2.3.4:5555", "emulator-5554", ...
  std::string state;   // the server's word: "device", "offline", "unauthorized", ...
};

class FakeAdbServer {
 public:
  // Each connection is served on a thread of its own, or, one at a time,
  // to its end on the accepting thread (a fuzzer's runs must not leave
  // threads or allocations behind).
  enum class Serving { Concurrently, OneAtATime };
  explicit FakeAdbServer(Serving serving = Serving::Concurrently) : serving_(serving) {}
  ~FakeAdbServer();  // stops
  FakeAdbServer(const FakeAdbServer&) = delete;
  FakeAdbServer& operator=(const FakeAdbServer&) = delete;

  // Listens on 127.0.0.1:port (0 = any free port) and serves in the
  // background until stop().
  base::Error start(int port = 0);
  void stop();
  int port() const { return port_; }
  std::string address() const;  // "127.0.0.1:<port>"

  // Queues a script for the next connection that sends a request (FIFO).
  void pushScript(Script script);
  // The script for every connection that finds none queued; an empty one
  // (the default) answers from the device table.
  void setDefaultScript(Script script);

  // Called on a serving thread with "connect" for every connection
  // accepted and with every request read; set it before start().
  void setObserver(std::function<void(const std::string& event)> observer);

  // Answers from the device table to `request` come after `delay` (a
  // server busy for a while).
  void delayAnswers(const std::string& request, std::chrono::milliseconds delay);

  void setDevices(std::vector<FakeDevice> devices);
  std::vector<FakeDevice> devices() const;

  // Every request read, in arrival order.
  std::vector<std::string> requests() const;
  void clearRequests();
  // Connections accepted and fully handled (closed by either side).
  int connectionsHandled() const;
  // Waits until at least n connections were handled; false after `bound`.
  bool waitForConnections(int n, std::chrono::milliseconds bound = std::chrono::seconds(10));
  // Waits until at least n requests were read; false after `bound`.
  bool waitForRequests(size_t n, std::chrono::milliseconds bound = std::chrono::seconds(10));

 private:
  void acceptLoop();
  void serve(base::TcpConnection conn);
  bool readExact(base::TcpConnection& conn, size_t size, std::string* out);
  void runScript(base::TcpConnection& conn, const Script& script);
  std::string answerFromTable(const std::string& request);
  void stallUntilClosed(base::TcpConnection& conn);
  bool stopping() const;

  mutable std::mutex mu_;
  std::condition_variable handled_;  // a connection handled or a request read
  base::TcpListener listener_;
  int port_ = 0;
  const Serving serving_;
  bool stopping_ = false;
  std::thread acceptThread_;
  // One thread per connection; `done` is set when it has finished, so that
  // the accept loop can join it (a fuzzer makes millions of connections).
  struct Connection {
    std::thread thread;
    std::shared_ptr<bool> done;
  };
  std::vector<Connection> connections_;
  std::deque<Script> scripts_;
  Script defaultScript_;
  std::vector<FakeDevice> devices_;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> delays_;
  std::function<void(const std::string&)> observer_;
  std::vector<std::string> requests_;
  int connectionsHandled_ = 0;
};

}  // namespace testsupport
