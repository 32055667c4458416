// A TCP client connection: the seam for the guard's port probe and its adb
// client. Windows implementation in tcp_win32.cpp (Winsock), POSIX in
// tcp_posix.cpp.
#pragma once

#include <chrono>
#include <cstddef>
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
  // and timedOut() is true for it.
  Result<size_t> read(char* data, size_t size);

  // 0 = wait without limit.
  void setReadTimeout(std::chrono::milliseconds timeout);

  // Closes the connection; a second close does nothing.
  Error close();

  struct Impl;

 private:
  friend Result<TcpConnection> tcpConnect(const std::string&, int, std::chrono::milliseconds);
  std::unique_ptr<Impl> impl_;
};

// Connects to host:port (an IPv4 or IPv6 literal, or a name). A zero
// timeout leaves the system's own connect time-out in force.
Result<TcpConnection> tcpConnect(const std::string& host, int port,
                                 std::chrono::milliseconds timeout = std::chrono::milliseconds(0));

// True for the error a read returns when its time-out passed.
bool isTimeoutError(const Error& err);

}  // namespace base
