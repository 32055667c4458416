// A TCP connection: the seam for the guard's port probe and its adb client,
// plus a small listener for in-process test servers. Windows implementation
// in tcp_win32.cpp (Winsock), POSIX in tcp_posix.cpp.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace base {

class TcpConnection {
 public:
  TcpConnection();
  ~TcpConnection();  // closes
  TcpConnection(TcpConnection&&) noexcept;
  TcpConnection& operator=(TcpConnection&&) noexcept;
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  bool isOpen() const;

  // Writes up to `size` bytes; the number the system accepted.
  Result<size_t> write(const char* data, size_t size);

  // Reads up to `size` bytes; 0 means the peer closed the connection. When a
  // read time-out is set and no byte arrives within it, the error says so
  // and isTimeoutError() is true for it.
  Result<size_t> read(char* data, size_t size);

  // 0 = wait without limit. Applies to each read call on its own.
  void setReadTimeout(std::chrono::milliseconds timeout);

  // Sends small writes at once instead of gathering them (test servers use
  // it to deliver a reply in separate pieces).
  void setNoDelay(bool on);

  // Closes the connection; a second close does nothing.
  Error close();

  struct Impl;

 private:
  friend Result<TcpConnection> tcpConnect(const std::string&, int, std::chrono::milliseconds);
  friend class TcpListener;
  std::unique_ptr<Impl> impl_;
};

// Connects to host:port (an IPv4 or IPv6 literal, or a name). A zero
// timeout leaves the system's own connect time-out in force. Every failure
// carries the system's error code.
//
// A connect to a loopback address first asks the system not to retransmit
// its SYN: Windows otherwise retries a loopback connect that was answered
// with a reset and reports the refusal only after about two seconds (or a
// shorter connect time-out). The request is best effort; systems without it
// (Windows before 10 1703) refuse it and the connect goes on as usual. POSIX
// systems answer a refused loopback connect at once and are asked nothing.
Result<TcpConnection> tcpConnect(const std::string& host, int port,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// "host:port" for the texts of errors, an IPv6 host in square brackets.
std::string endpointText(const std::string& host, int port);

// True for the error a read (or a connect) returns when its time-out passed.
bool isTimeoutError(const Error& err);

// True for the errors that the peer itself caused: it refused the connect,
// or reset the connection (or had closed it when it was written to). Not
// for a time-out, and not for failures on this side (no socket, no buffers,
// no local port), which say nothing of the peer.
bool isRefusedOrResetError(const Error& err);

// True for an address of the host's own loopback: 127.0.0.0/8, ::1, and
// 127.x.y.z mapped into IPv6 (::ffff:127.x.y.z). `bytes` is an IPv4 (4) or
// IPv6 (16) address in network order; any other size is not loopback.
bool isLoopbackAddress(const unsigned char* bytes, size_t size);

// For tests of the loopback request above: the hook sees every request,
// with the numeric address being connected to ("127.0.0.1", "::1") and the
// system's answer (its error code, 0 = accepted), and returns the answer
// the connect goes on with. An empty hook removes it. Never called on POSIX,
// where nothing is asked.
using NoSynRetransmissionHook = std::function<uint32_t(const std::string& address, uint32_t answer)>;
void setNoSynRetransmissionHookForTesting(NoSynRetransmissionHook hook);

// A listening socket, for servers that tests run in-process.
class TcpListener {
 public:
  TcpListener();
  ~TcpListener();  // closes
  TcpListener(TcpListener&&) noexcept;
  TcpListener& operator=(TcpListener&&) noexcept;
  TcpListener(const TcpListener&) = delete;
  TcpListener& operator=(const TcpListener&) = delete;

  bool isOpen() const;

  // The port it listens on (the one the system chose for port 0).
  int port() const;

  // Waits for the next connection.
  Result<TcpConnection> accept();

  Error close();

  // The platform's state, opaque outside the seam.
  struct Impl;
  explicit TcpListener(std::unique_ptr<Impl> impl);

 private:
  std::unique_ptr<Impl> impl_;
};

// Listens on host:port (a literal address; port 0 lets the system choose).
Result<TcpListener> tcpListen(const std::string& host, int port);

// Takes a port of host that the system chooses without listening on it: a
// connect to it is refused for as long as the result is open, and no other
// socket can take the port meanwhile (tests use it for a server that is
// gone). accept() on it fails.
Result<TcpListener> tcpReserve(const std::string& host);

}  // namespace base
