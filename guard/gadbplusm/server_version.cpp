/*
 * Asks a port for its adb version over one transport and accepts nothing but a well-formed server
 * reply. The connect and the reads share one deadline, and the reply is checked piece by piece:
 * status, length field, then digits. The first piece that fails ends the call with version 0 and
 * an error.
 */
#include "guard/gadbplusm/server_version.h"

#include <algorithm>

#include "base/format.h"
#include "base/tcp.h"
#include "guard/gadbplusm/transport.h"

namespace gadbplusm {

namespace {

// A version is at most eight hex digits; a longer block is not the reply
// of a server, and reading it would only wait for more.
constexpr size_t kMaxVersionDigits = 8;

base::Error notAServer(std::string_view what) {
  return base::Error::New(base::format("not an adb server: %s", what));
}

bool allHexDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

}  // namespace

base::Result<int> ServerVersion(const std::string& host, int port, std::chrono::steady_clock::time_point deadline,
                                const std::atomic<bool>* abandon) {
  using std::chrono::milliseconds;
  // Rounded up and held at 1 ms or more, so a deadline already past never yields a zero or
  // negative time-out.
  auto left = [&] {
    auto ms = std::chrono::ceil<milliseconds>(deadline - std::chrono::steady_clock::now());
    return std::max(ms, milliseconds(1));
  };
  base::Result<base::TcpConnection> conn = base::tcpConnect(host, port, left());
  if (conn.err) return {0, base::Error::Wrap("adb transport: ", conn.err)};
  transport t;
  t.sock = std::move(conn.value);
  t.readBound = left();
  // Set before the first read, so ReadBytesN keeps this deadline and does not start a fresh
  // readBound window; readBound then only supplies the figure in the time-out message.
  t.readDeadline = deadline;
  t.abandon = abandon;
  if (base::Error err = t.Send("host:version")) return {0, err};
  base::Result<std::string> status = t.ReadStringN(4);
  if (status.err) return {0, status.err};
  if (status.value != "OKAY") return {0, notAServer(base::format("status %q", status.value))};
  base::Result<std::string> field = t.ReadStringN(4);
  if (field.err) return {0, field.err};
  base::Result<size_t> length = parseLengthField(field.value);
  if (length.err) return {0, length.err};
  if (length.value == 0 || length.value > kMaxVersionDigits) {
    return {0, notAServer(base::format("version block of %d bytes", length.value))};
  }
  base::Result<std::string> digits = t.ReadStringN(length.value);
  if (digits.err) return {0, digits.err};
  if (!allHexDigits(digits.value)) return {0, notAServer(base::format("version %q", digits.value))};
  // One to eight checked hex digits cannot make stoul throw, and the mask keeps the result a
  // non-negative int: "0029" gives 41, "ffffffff" gives 2147483647.
  return {static_cast<int>(std::stoul(digits.value, nullptr, 16) & 0x7fffffff), {}};
}

}  // namespace gadbplusm
