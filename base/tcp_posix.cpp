// POSIX side of the TCP seam: BSD sockets with poll() for the time-outs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/tcp.h"

namespace base {

struct TcpConnection::Impl {
  int fd = -1;
  std::string peer;  // "host:port", for error texts
  std::chrono::milliseconds readTimeout{0};
};

struct TcpListener::Impl {
  int fd = -1;
  int port = 0;
};

namespace {

std::string endpointText(const std::string& host, int port) {
  if (host.find(':') != std::string::npos) return format("[%s]:%d", host, port);
  return format("%s:%d", host, port);
}

Error timeoutError(const std::string& what, std::chrono::milliseconds waited) {
  return Error::New(format("%s: timed out: no data within %v", what, waited), ETIMEDOUT);
}

// Waits until fd is ready for `events`; false with errno set on time-out
// (ETIMEDOUT) or failure.
bool waitReady(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (n > 0) return true;
    if (n == 0) {
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// One connect attempt to one resolved address.
int connectOne(const addrinfo* ai, std::chrono::milliseconds timeout, int* err) {
  int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
  if (fd < 0) {
    *err = errno;
    return -1;
  }
  if (timeout.count() <= 0) {
    int rc;
    do {
      rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    *err = errno;
    ::close(fd);
    return -1;
  }
  // Non-blocking connect, then wait for writability within the time-out.
  int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
  if (rc != 0 && errno != EINPROGRESS) {
    *err = errno;
    ::close(fd);
    return -1;
  }
  if (rc != 0) {
    if (!waitReady(fd, POLLOUT, timeout)) {
      *err = errno;
      ::close(fd);
      return -1;
    }
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      *err = soErr;
      ::close(fd);
      return -1;
    }
  }
  ::fcntl(fd, F_SETFL, flags);
  return fd;
}

}  // namespace

TcpConnection::TcpConnection() = default;
TcpConnection::~TcpConnection() { close(); }
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool TcpConnection::isOpen() const { return impl_ && impl_->fd >= 0; }

Result<size_t> TcpConnection::write(const char* data, size_t size) {
  if (!isOpen()) return {0, Error::New("write: connection is closed")};
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a process-ending SIGPIPE.
    ssize_t n = ::send(impl_->fd, data, size, MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    return {0, Error::FromSystem(errno, format("write to %s: ", impl_->peer))};
  }
}

Result<size_t> TcpConnection::read(char* data, size_t size) {
  if (!isOpen()) return {0, Error::New("read: connection is closed")};
  if (impl_->readTimeout.count() > 0 && !waitReady(impl_->fd, POLLIN, impl_->readTimeout)) {
    if (errno == ETIMEDOUT) return {0, timeoutError("read from " + impl_->peer, impl_->readTimeout)};
    return {0, Error::FromSystem(errno, format("read from %s: ", impl_->peer))};
  }
  for (;;) {
    ssize_t n = ::recv(impl_->fd, data, size, 0);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    return {0, Error::FromSystem(errno, format("read from %s: ", impl_->peer))};
  }
}

void TcpConnection::setReadTimeout(std::chrono::milliseconds timeout) {
  if (impl_) impl_->readTimeout = timeout;
}

void TcpConnection::setNoDelay(bool on) {
  if (!isOpen()) return;
  int v = on ? 1 : 0;
  ::setsockopt(impl_->fd, IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

Error TcpConnection::close() {
  if (!isOpen()) return {};
  int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0) return Error::FromSystem(errno, "close: ");
  return {};
}

Result<TcpConnection> tcpConnect(const std::string& host, int port,
                                 std::chrono::milliseconds timeout) {
  const std::string where = endpointText(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    return {{}, Error::New(format("connect to %s: %s", where, ::gai_strerror(gai)))};
  }
  int lastErr = ECONNREFUSED;
  int fd = -1;
  for (addrinfo* ai = list; ai && fd < 0; ai = ai->ai_next) fd = connectOne(ai, timeout, &lastErr);
  ::freeaddrinfo(list);
  if (fd < 0) return {{}, Error::FromSystem(lastErr, format("connect to %s: ", where))};

  TcpConnection conn;
  conn.impl_ = std::make_unique<TcpConnection::Impl>();
  conn.impl_->fd = fd;
  conn.impl_->peer = where;
  return {std::move(conn), {}};
}

bool isTimeoutError(const Error& err) { return err && err.systemCode() == ETIMEDOUT; }

// A refused loopback connect is answered at once here; nothing is asked, so
// there is nothing for the hook to see.
void setNoSynRetransmissionHookForTesting(NoSynRetransmissionHook) {}

TcpListener::TcpListener() = default;
TcpListener::~TcpListener() { close(); }
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
  if (this != &other) {
    close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}

bool TcpListener::isOpen() const { return impl_ && impl_->fd >= 0; }
int TcpListener::port() const { return impl_ ? impl_->port : 0; }

Result<TcpConnection> TcpListener::accept() {
  if (!isOpen()) return {{}, Error::New("accept: listener is closed")};
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int fd;
  do {
    fd = ::accept4(impl_->fd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, Error::FromSystem(errno, "accept: ")};
  char host[INET6_ADDRSTRLEN] = "";
  int peerPort = 0;
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    peerPort = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    peerPort = ntohs(a->sin_port);
  }
  TcpConnection conn;
  conn.impl_ = std::make_unique<TcpConnection::Impl>();
  conn.impl_->fd = fd;
  conn.impl_->peer = endpointText(host, peerPort);
  return {std::move(conn), {}};
}

Error TcpListener::close() {
  if (!isOpen()) return {};
  int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0) return Error::FromSystem(errno, "close: ");
  return {};
}

namespace {

Result<std::unique_ptr<TcpListener::Impl>> bindListener(const std::string& host, int port, bool listening) {
  const std::string where = endpointText(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return {{}, Error::New(format("listen on %s: %s", where, ::gai_strerror(gai)))};
  int fd = ::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol);
  if (fd < 0) {
    int e = errno;
    ::freeaddrinfo(list);
    return {{}, Error::FromSystem(e, format("listen on %s: ", where))};
  }
  // A reserved port is bound without address reuse, so that no other
  // socket can bind it while it is held.
  int one = 1;
  if (listening) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, list->ai_addr, list->ai_addrlen) != 0 || (listening && ::listen(fd, 128) != 0)) {
    int e = errno;
    ::close(fd);
    ::freeaddrinfo(list);
    return {{}, Error::FromSystem(e, format("listen on %s: ", where))};
  }
  ::freeaddrinfo(list);
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int boundPort = addr.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  auto impl = std::make_unique<TcpListener::Impl>();
  impl->fd = fd;
  impl->port = boundPort;
  return {std::move(impl), {}};
}

}  // namespace

Result<TcpListener> tcpListen(const std::string& host, int port) {
  auto bound = bindListener(host, port, true);
  if (!bound.ok()) return {{}, bound.err};
  TcpListener l;
  l.impl_ = std::move(bound.value);
  return {std::move(l), {}};
}

Result<TcpListener> tcpReserve(const std::string& host) {
  auto bound = bindListener(host, 0, false);
  if (!bound.ok()) return {{}, bound.err};
  TcpListener l;
  l.impl_ = std::move(bound.value);
  return {std::move(l), {}};
}

}  // namespace base
