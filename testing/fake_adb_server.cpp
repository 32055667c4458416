/*
 * Serves the adb host protocol from threads inside the test process. An accept loop hands each
 * connection to serve, which reads one length-prefixed request, records it, answers it from a
 * script or the device table, closes the connection and counts it. One mutex guards the scripts,
 * devices, delays, records and the stop flag, and is released for sleeping and for socket work on
 * a connection. Blocked reads wake regularly to look at the stop flag, which lets stop() join
 * every thread.
 */
#include "testing/fake_adb_server.h"

#include <algorithm>

#include "base/format.h"

namespace testsupport {

using std::chrono::milliseconds;

namespace {
// How often a blocked read looks whether the server is stopping.
constexpr milliseconds kStopCheck{50};
// The port a real server assumes when a disconnect address has none.
constexpr int kDefaultDevicePort = 5555;
}  // namespace

// The length is four hex digits, so okay("0029") gives "OKAY00040029".
std::string block(std::string_view data) { return base::format("%04x%s", data.size(), data); }
std::string okay(std::string_view payload) { return "OKAY" + block(payload); }
std::string fail(std::string_view message) { return "FAIL" + block(message); }

FakeAdbServer::~FakeAdbServer() { stop(); }

base::Error FakeAdbServer::start(int port) {
  base::Result<base::TcpListener> l = base::tcpListen("127.0.0.1", port);
  if (l.err) return l.err;
  listener_ = std::move(l.value);
  // Read back from the listener, since port 0 leaves the choice to the system; set before the
  // thread starts.
  port_ = listener_.port();
  acceptThread_ = std::thread([this] { acceptLoop(); });
  return {};
}

void FakeAdbServer::stop() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Covers a server that never started and a second stop(). The flag is never cleared, so an
    // object serves for one start only.
    if (stopping_ || !acceptThread_.joinable()) {
      stopping_ = true;
      return;
    }
    stopping_ = true;
  }
  // accept() does not return when the listener is closed from another
  // thread on every system; a connection of our own wakes it.
  (void)base::tcpConnect("127.0.0.1", port_, milliseconds(2000));
  acceptThread_.join();
  (void)listener_.close();
  // Taken out under the lock but joined without it: a serving thread needs mu_ to finish, and
  // joining it with the lock held would deadlock. The accept thread has ended by now, so no
  // connection can be added.
  std::vector<Connection> connections;
  {
    std::lock_guard<std::mutex> lock(mu_);
    connections.swap(connections_);
  }
  for (Connection& c : connections) c.thread.join();
}

std::string FakeAdbServer::address() const { return base::format("127.0.0.1:%d", port_); }

bool FakeAdbServer::stopping() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopping_;
}

void FakeAdbServer::pushScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  scripts_.push_back(std::move(script));
}

void FakeAdbServer::setDefaultScript(Script script) {
  std::lock_guard<std::mutex> lock(mu_);
  defaultScript_ = std::move(script);
}

void FakeAdbServer::delayAnswers(const std::string& request, milliseconds delay) {
  std::lock_guard<std::mutex> lock(mu_);
  delays_.emplace_back(request, delay);
}

void FakeAdbServer::setDevices(std::vector<FakeDevice> devices) {
  std::lock_guard<std::mutex> lock(mu_);
  devices_ = std::move(devices);
}

std::vector<FakeDevice> FakeAdbServer::devices() const {
  std::lock_guard<std::mutex> lock(mu_);
  return devices_;
}

std::vector<std::string> FakeAdbServer::requests() const {
  std::lock_guard<std::mutex> lock(mu_);
  return requests_;
}

void FakeAdbServer::clearRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  requests_.clear();
}

int FakeAdbServer::connectionsHandled() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connectionsHandled_;
}

bool FakeAdbServer::waitForConnections(int n, milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return handled_.wait_for(lock, bound, [&] { return connectionsHandled_ >= n; });
}

// Counts from the last clearRequests(), which empties the list.
bool FakeAdbServer::waitForRequests(size_t n, milliseconds bound) {
  std::unique_lock<std::mutex> lock(mu_);
  return handled_.wait_for(lock, bound, [&] { return requests_.size() >= n; });
}

void FakeAdbServer::acceptLoop() {
  for (;;) {
    base::Result<base::TcpConnection> conn = listener_.accept();
    // serve takes mu_ itself, so this path calls it without the lock.
    if (serving_ == Serving::OneAtATime) {
      if (stopping()) return;
      if (!conn.err) serve(std::move(conn.value));
      continue;
    }
    // Held until the new thread is in connections_. Joining ended threads under it is fine,
    // because `done` is set as a thread's last act under mu_, which it does not take again.
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return;
    if (conn.err) continue;
    // Threads of connections that have ended are joined here, so that they
    // do not pile up.
    std::erase_if(connections_, [](Connection& c) {
      if (!*c.done) return false;
      c.thread.join();
      return true;
    });
    auto done = std::make_shared<bool>(false);
    auto c = std::make_shared<base::TcpConnection>(std::move(conn.value));
    std::thread thread([this, done, c] {
      serve(std::move(*c));
      std::lock_guard<std::mutex> lock(mu_);
      *done = true;
    });
    connections_.push_back({std::move(thread), done});
  }
}

// Reads exactly `size` bytes. The short timeout only gives a chance to see the stop flag; bytes
// already read are kept. False means the client closed, the read failed or the server is stopping.
// A size of 0 succeeds without a read.
bool FakeAdbServer::readExact(base::TcpConnection& conn, size_t size, std::string* out) {
  out->assign(size, '\0');
  size_t got = 0;
  conn.setReadTimeout(kStopCheck);
  while (got < size) {
    base::Result<size_t> n = conn.read(out->data() + got, size - got);
    if (n.err && base::isTimeoutError(n.err) && !stopping()) continue;
    if (n.err || n.value == 0) return false;
    got += n.value;
  }
  return true;
}

void FakeAdbServer::setObserver(std::function<void(const std::string& event)> observer) {
  // Stored without the lock and read the same way by serving threads, hence the need to set it
  // before start().
  observer_ = std::move(observer);
}

void FakeAdbServer::serve(base::TcpConnection conn) {
  if (observer_) observer_("connect");
  std::string lengthField, request;
  bool haveRequest = readExact(conn, 4, &lengthField);
  size_t length = 0;
  if (haveRequest) {
    try {
      // "000c" announces 12 bytes, as for "host:version". Text that is no hex number throws; such
      // a connection gets no answer and no record, but still counts as handled.
      length = std::stoul(lengthField, nullptr, 16);
    } catch (...) {
      haveRequest = false;
    }
  }
  if (haveRequest) haveRequest = readExact(conn, length, &request);

  if (haveRequest && observer_) observer_(request);
  if (haveRequest) {
    Script script;
    bool scripted = false;
    {
      // Recording the request and taking its script under one lock gives queued scripts out in the
      // order of requests(). Waiters are woken before the answer is sent, so waitForRequests may
      // return while the client still waits.
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
      handled_.notify_all();
      if (!scripts_.empty()) {
        script = std::move(scripts_.front());
        scripts_.pop_front();
        scripted = true;
      } else if (!defaultScript_.empty()) {
        // Copied, not moved, because later connections need it too.
        script = defaultScript_;
        scripted = true;
      }
    }
    if (scripted) {
      runScript(conn, script);
    } else {
      milliseconds delay(0);
      {
        std::lock_guard<std::mutex> lock(mu_);
        // With several delays for one request the last one added wins, as the loop does not stop
        // at a match. The sleep comes after the lock is released, so other connections go on.
        for (const auto& [delayed, d] : delays_)
          if (delayed == request) delay = d;
      }
      if (delay.count() > 0) std::this_thread::sleep_for(delay);
      std::string reply = answerFromTable(request);
      size_t sent = 0;
      while (sent < reply.size()) {
        base::Result<size_t> n = conn.write(reply.data() + sent, reply.size() - sent);
        if (n.err || n.value == 0) break;
        sent += n.value;
      }
    }
  }
  (void)conn.close();
  // Counted after the close, so a test woken by waitForConnections finds this side already closed.
  std::lock_guard<std::mutex> lock(mu_);
  ++connectionsHandled_;
  handled_.notify_all();
}

void FakeAdbServer::runScript(base::TcpConnection& conn, const Script& script) {
  // Without this, small pieces could be held back and merged, and the pauses between them would
  // not show.
  conn.setNoDelay(true);
  for (const Step& step : script) {
    switch (step.kind) {
      case Step::Kind::Send: {
        size_t sent = 0;
        while (sent < step.bytes.size()) {
          base::Result<size_t> n = conn.write(step.bytes.data() + sent, step.bytes.size() - sent);
          if (n.err || n.value == 0) return;
          sent += n.value;
        }
        break;
      }
      case Step::Kind::Pause:
        std::this_thread::sleep_for(step.pause);
        break;
      case Step::Kind::Close:
        // Only ends the script; serve does the closing.
        return;
      case Step::Kind::Stall:
        stallUntilClosed(conn);
        return;
    }
  }
}

void FakeAdbServer::stallUntilClosed(base::TcpConnection& conn) {
  std::string ignored;
  // Bytes the client still sends are dropped; the loop ends when readExact reports a close, an
  // error or a stop.
  while (readExact(conn, 1, &ignored)) {
  }
}

std::string FakeAdbServer::answerFromTable(const std::string& request) {
  std::lock_guard<std::mutex> lock(mu_);
  // What Debian's adb 1.0.41 answers.
  if (request == "host:version") return okay("0029");
  if (request == "host:devices") {
    std::string list;
    // One device "emulator-5554" in state "device" makes a 21-byte line, so the reply begins
    // "OKAY0015".
    for (const FakeDevice& d : devices_) list += d.serial + "\t" + d.state + "\n";
    return okay(list);
  }
  const std::string statePrefix = "host-serial:", stateSuffix = ":get-state";
  // The size test demands a serial of at least one character and keeps prefix and suffix from
  // sharing the colon in "host-serial:get-state".
  if (request.rfind(statePrefix, 0) == 0 && request.size() > statePrefix.size() + stateSuffix.size() &&
      request.compare(request.size() - stateSuffix.size(), stateSuffix.size(), stateSuffix) == 0) {
    std::string serial = request.substr(
        statePrefix.size(), request.size() - statePrefix.size() - stateSuffix.size());
    for (const FakeDevice& d : devices_) {
      if (d.serial == serial) return okay(d.state);
    }
    return fail(base::format("device '%s' not found", serial));
  }
  const std::string disconnectPrefix = "host:disconnect:";
  if (request.rfind(disconnectPrefix, 0) == 0) {
    std::string address = request.substr(disconnectPrefix.size());
    if (address.empty()) {
      devices_.clear();
      return okay("disconnected everything");
    }
    std::string serial = address;
    if (serial.find(':') == std::string::npos) serial += base::format(":%d", kDefaultDevicePort);
    auto it = std::find_if(devices_.begin(), devices_.end(),
                           [&](const FakeDevice& d) { return d.serial == serial; });
    if (it == devices_.end()) return fail(base::format("no such device '%s'", serial));
    devices_.erase(it);
    return okay(base::format("disconnected %s", address));
  }
  return fail("unknown host service");
}

}  // namespace testsupport
