// One TCP connection to one adb server, carrying one request and its reply
// in the adb host protocol: a request framed by four lower-case hex digits
// of length, a four-byte status ("OKAY" or a failure followed by the
// server's message) and length-prefixed reply blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/tcp.h"

namespace gadbplusm {

// The documented default of transport::readTimeout: the bare count 999,
// which as a duration is 999 ns. It is carried along but bounds nothing;
// kExchangeReadTimeout is what bounds the reads.
inline constexpr std::chrono::nanoseconds DefaultAdbReadTimeout{999};

// The longest the reply of one exchange may take, all its reads together. A
// local adb server answers host requests in milliseconds; one that accepts
// and then goes silent, or trickles its reply a byte at a time, must not
// hold the guard's disconnect pass and heartbeat for longer than this.
inline constexpr std::chrono::milliseconds kExchangeReadTimeout{10000};

// The bound newTransport gives each exchange: kExchangeReadTimeout, unless
// a test has shortened it so that a whole pass against a silent server does
// not wait out the real one.
std::chrono::milliseconds exchangeReadBound();
void setExchangeReadBoundForTesting(std::chrono::milliseconds bound);

// The largest request the four hex digits of the length field can frame.
inline constexpr size_t kMaxRequestLength = 0xffff;

// Returned when a write accepts no bytes; recognisable with err.is().
extern const base::Error ErrConnBroken;

struct transport {
  base::TcpConnection sock;
  std::chrono::nanoseconds readTimeout = DefaultAdbReadTimeout;
  // The bound of the whole reply: the first read sets readDeadline to now +
  // readBound, and every receive of the exchange waits only for the time
  // left until then.
  std::chrono::milliseconds readBound = kExchangeReadTimeout;
  std::optional<std::chrono::steady_clock::time_point> readDeadline;
  // When it turns true, a receive that is waiting gives up within a few
  // milliseconds, as it would at its deadline: the reply is no longer
  // wanted.
  const std::atomic<bool>* abandon = nullptr;

  // Frames the request with "%04x%s" and writes all of it.
  base::Error Send(std::string_view command);
  // Reads the status; "command failed: <server's message>" for anything
  // other than "OKAY".
  base::Error VerifyResponse();
  // A length-prefixed block: four hex digits of length, then the data.
  base::Result<std::string> UnpackBytes();
  base::Result<std::string> UnpackString();
  // Exactly `size` bytes.
  base::Result<std::string> ReadBytesN(size_t size);
  base::Result<std::string> ReadStringN(size_t size);
  base::Error Close();
};

// Connects to "host:port" (an IPv6 host in square brackets). Only the
// first readTimeout given counts; without one DefaultAdbReadTimeout applies.
base::Result<transport> newTransport(const std::string& address,
                                     std::chrono::nanoseconds readTimeout = DefaultAdbReadTimeout);

// Writes all of `data` to a stream with write(const char*, size_t) ->
// base::Result<size_t>: a write error is returned at once, a write that
// accepts nothing gives ErrConnBroken.
template <class Stream>
base::Error _send(Stream& stream, std::string_view data) {
  size_t totalSent = 0;
  while (totalSent < data.size()) {
    base::Result<size_t> n = stream.write(data.data() + totalSent, data.size() - totalSent);
    if (n.err) return n.err;
    if (n.value == 0) return ErrConnBroken;
    totalSent += n.value;
  }
  return {};
}

// The texts of a connection that ends during an exact read.
base::Error eofError();            // "EOF": before any byte of the read
base::Error unexpectedEofError();  // "unexpected EOF": part-way through

// Reads exactly `size` bytes from a stream with read(char*, size_t) ->
// base::Result<size_t> (0 = the peer closed), over as many receives as that
// takes. Bytes received before a failure are dropped.
template <class Stream>
base::Result<std::string> _readN(Stream& stream, size_t size) {
  std::string buf(size, '\0');
  size_t got = 0;
  while (got < size) {
    base::Result<size_t> n = stream.read(buf.data() + got, size - got);
    if (n.err) return {{}, n.err};
    if (n.value == 0) return {{}, got == 0 ? eofError() : unexpectedEofError()};
    got += n.value;
  }
  return {std::move(buf), {}};
}

// Parses a four-character length field as hexadecimal (either case, an
// optional "+"). A field that is not a number, or is negative, is an error
// that quotes the field.
base::Result<size_t> parseLengthField(std::string_view field);

}  // namespace gadbplusm
