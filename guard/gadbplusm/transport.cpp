/*
 * Carries one adb request and its reply over a TCP connection. newTransport connects, Send frames
 * the request, VerifyResponse consumes the status, and UnpackBytes then reads a length-prefixed
 * block; the calls must follow the order of the bytes on the wire, since nothing read is put back.
 * Reads go through ReadBytesN, which wraps the socket in a DeadlineReader so that the whole reply
 * shares one deadline.
 */
#include "guard/gadbplusm/transport.h"

#include <algorithm>
#include <atomic>
#include <cstdint>

#include "base/format.h"
#include "guard/gadbplusm/gadbplusmd.h"

namespace gadbplusm {

const base::Error ErrConnBroken = base::Error::New("socket connection broken");

// Built on the first call, and once even if threads race; callers get copies of it.
base::Error eofError() {
  static const base::Error err = base::Error::New("EOF");
  return err;
}

base::Error unexpectedEofError() {
  static const base::Error err = base::Error::New("unexpected EOF");
  return err;
}

namespace {

// Atomic, so it can change while other threads connect; newTransport reads it once, so transports
// already made keep their bound.
std::atomic<int64_t> exchangeReadBoundMs{kExchangeReadTimeout.count()};

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Splits "host:port" (or "[v6]:port") at its last colon.
bool splitAddress(const std::string& address, std::string* host, int* port) {
  // The last colon is the one before the port, so "[::1]:5555" splits into host "::1" and port
  // 5555 once the brackets are off.
  size_t colon = address.rfind(':');
  if (colon == std::string::npos || colon + 1 == address.size()) return false;
  std::string h = address.substr(0, colon);
  if (h.size() >= 2 && h.front() == '[' && h.back() == ']') h = h.substr(1, h.size() - 2);
  int p = 0;
  for (size_t i = colon + 1; i < address.size(); ++i) {
    char c = address[i];
    if (c < '0' || c > '9') return false;
    p = p * 10 + (c - '0');
    // Tested after each digit, so p is at most 65535 before the next step and p * 10 + 9 stays
    // within int however long the text is.
    if (p > 65535) return false;
  }
  *host = h;
  *port = p;
  return true;
}

}  // namespace

base::Result<size_t> parseLengthField(std::string_view field) {
  std::string_view digits = field;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  uint64_t value = 0;
  // A bare sign leaves no digits and is refused; "+01f" is 31.
  bool valid = !digits.empty();
  for (char c : digits) {
    int d = hexDigit(c);
    if (d < 0) {
      valid = false;
      break;
    }
    value = value * 16 + static_cast<uint64_t>(d);
  }
  if (!valid) {
    return {0, base::Error::New(
                   base::format("parsing length field %q: invalid hexadecimal number", field))};
  }
  // "-000" is zero, harmless; any other negative length is a broken reply.
  if (negative && value != 0) {
    return {0, base::Error::New(base::format("parsing length field %q: negative length", field))};
  }
  return {static_cast<size_t>(value), {}};
}

std::chrono::milliseconds exchangeReadBound() {
  return std::chrono::milliseconds(exchangeReadBoundMs.load(std::memory_order_relaxed));
}

void setExchangeReadBoundForTesting(std::chrono::milliseconds bound) {
  exchangeReadBoundMs.store(bound.count(), std::memory_order_relaxed);
}

base::Result<transport> newTransport(const std::string& address,
                                     std::chrono::nanoseconds readTimeout) {
  std::string host;
  int port = 0;
  if (!splitAddress(address, &host, &port)) {
    return {{}, base::Error::Wrap(
                    "adb transport: ",
                    base::Error::New(base::format("invalid address %q", address)))};
  }
  base::Result<base::TcpConnection> conn = base::tcpConnect(host, port);
  if (conn.err) return {{}, base::Error::Wrap("adb transport: ", conn.err)};
  transport t;
  t.sock = std::move(conn.value);
  t.readTimeout = readTimeout;
  t.readBound = exchangeReadBound();
  return {std::move(t), {}};
}

base::Error transport::Send(std::string_view command) {
  // In the frame, %04x is only a minimum width: 65536 bytes would print as "10000", five digits,
  // and the peer would take the last one for data.
  if (command.size() > kMaxRequestLength) {
    return base::Error::New(
        base::format("request too long: %d bytes, the length field holds at most %d",
                     command.size(), kMaxRequestLength));
  }
  // "host:version" has 12 bytes and goes out as "000chost:version".
  std::string frame = base::format("%04x%s", command.size(), command);
  debugLog(base::format("--> %s", command));
  return _send(sock, frame);
}

base::Error transport::VerifyResponse() {
  base::Result<std::string> status = ReadStringN(4);
  if (status.err) return status.err;
  if (status.value == "OKAY") {
    debugLog(base::format("<-- %s", status.value));
    return {};
  }
  // Any other status is taken to be followed by a length-prefixed message. If that cannot be read,
  // the read error is returned instead of "command failed".
  base::Result<std::string> message = UnpackString();
  if (message.err) return message.err;
  base::Error err = base::Error::New(base::format("command failed: %s", message.value));
  debugLog(base::format("<-- %s %s", status.value, message.value));
  return err;
}

base::Result<std::string> transport::UnpackBytes() {
  base::Result<std::string> field = ReadStringN(4);
  if (field.err) return field;
  base::Result<size_t> length = parseLengthField(field.value);
  if (length.err) return {{}, length.err};
  base::Result<std::string> data = ReadBytesN(length.value);
  debugLog(base::format("\r%s", data.value));
  return data;
}

base::Result<std::string> transport::UnpackString() { return UnpackBytes(); }

namespace {

// The connection as _readN sees it during one exchange: each receive waits
// for the time left until the exchange's deadline, so a server that sends a
// byte now and then cannot stretch the exchange beyond its bound.
struct DeadlineReader {
  base::TcpConnection& sock;
  std::chrono::steady_clock::time_point deadline;
  std::chrono::milliseconds bound;
  const std::atomic<bool>* abandon;

  base::Result<size_t> read(char* data, size_t size) {
    // How often a receive looks whether its reply is still wanted.
    constexpr std::chrono::milliseconds kLook(20);
    base::Result<size_t> n;
    for (;;) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Past the deadline a receive still takes what has already arrived, but
      // waits for nothing more (a time-out of 0 would mean no limit at all).
      left = std::max(left, std::chrono::milliseconds(1));
      sock.setReadTimeout(abandon ? std::min(left, kLook) : left);
      n = sock.read(data, size);
      // With abandon set, a wait lasts 20 ms at most and a time-out merely leads to another look:
      // with 300 ms left that is about 15 rounds. Data, a closed peer or an error other than a
      // time-out ends the loop at once, and so does a time-out once abandon is true or the
      // deadline has passed.
      if (!abandon || !n.err || !base::isTimeoutError(n.err) || abandon->load() ||
          std::chrono::steady_clock::now() >= deadline)
        break;
    }
    // An abandoned wait also leaves the loop with its time-out, so it carries this same text.
    if (n.err && base::isTimeoutError(n.err)) {
      n.err = base::Error::Wrap(base::format("no complete reply within %v: ", bound), n.err);
    }
    return n;
  }
};

}  // namespace

base::Result<std::string> transport::ReadBytesN(size_t size) {
  // The first read of the exchange starts the clock; status, length and data then draw on the same
  // bound. A second exchange on this transport would inherit the old deadline.
  if (!readDeadline) readDeadline = std::chrono::steady_clock::now() + readBound;
  DeadlineReader reader{sock, *readDeadline, readBound, abandon};
  return _readN(reader, size);
}

base::Result<std::string> transport::ReadStringN(size_t size) { return ReadBytesN(size); }

base::Error transport::Close() { return sock.close(); }

}  // namespace gadbplusm
