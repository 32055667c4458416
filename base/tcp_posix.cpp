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
#include "base/handle_traits_posix.h"
#include "base/tcp.h"

namespace base {

// State behind a connection. It is absent in a default-constructed or moved-from object, and after
// close() it remains with an empty fd, so isOpen() has to check both.
struct TcpConnection::Impl {
  ScopedFd fd;
  std::string peer;  // "host:port", for error texts
  std::chrono::milliseconds readTimeout{0};
};

struct TcpListener::Impl {
  ScopedFd fd;
  // Noted once when the socket is bound, so port() still answers after close().
  int port = 0;
};

namespace {

Error timeoutError(const std::string& what, std::chrono::milliseconds waited) {
  // The ETIMEDOUT code, not the text, is what isTimeoutError() recognises.
  return Error::New(format("%s: timed out: no data within %v", what, waited), ETIMEDOUT);
}

// Waits until fd is ready for `events`; false with errno set on time-out
// (ETIMEDOUT) or failure.
bool waitReady(int fd, short events, std::chrono::milliseconds timeout) {
  pollfd p{fd, events, 0};
  for (;;) {
    int n = ::poll(&p, 1, static_cast<int>(timeout.count()));
    // Ready can also mean an error or a hang-up on the socket; the caller learns which from its
    // next recv or from SO_ERROR.
    if (n > 0) return true;
    if (n == 0) {
      // poll reports a time-out as 0 and does not set errno, so it is set here for callers that
      // read it.
      errno = ETIMEDOUT;
      return false;
    }
    if (errno != EINTR) return false;
  }
}

// One connect attempt to one resolved address; nothing held, with *err
// set, on failure.
ScopedFd connectOne(const addrinfo* ai, std::chrono::milliseconds timeout, int* err) {
  // The descriptor is owned from the start, so the failure returns below close it. Close-on-exec
  // keeps it out of programs this process starts.
  ScopedFd fd(::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol));
  if (!fd) {
    *err = errno;
    return {};
  }
  // Without a time-out the socket stays blocking, and the system decides how long the connect may
  // take.
  if (timeout.count() <= 0) {
    int rc;
    do {
      rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
    } while (rc != 0 && errno == EINTR);
    if (rc == 0) return fd;
    *err = errno;
    return {};
  }
  // Non-blocking connect, then wait for writability within the time-out.
  int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags | O_NONBLOCK);
  int rc = ::connect(fd.get(), ai->ai_addr, ai->ai_addrlen);
  // EINPROGRESS is the normal answer of a non-blocking connect that is still under way. A result
  // of 0 means it is already connected, and the wait below is skipped.
  if (rc != 0 && errno != EINPROGRESS) {
    *err = errno;
    return {};
  }
  if (rc != 0) {
    if (!waitReady(fd.get(), POLLOUT, timeout)) {
      *err = errno;
      return {};
    }
    // A socket also becomes writable when its connect has failed, so the real outcome must be
    // fetched from SO_ERROR.
    int soErr = 0;
    socklen_t len = sizeof soErr;
    ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soErr, &len);
    if (soErr != 0) {
      *err = soErr;
      return {};
    }
  }
  ::fcntl(fd.get(), F_SETFL, flags);
  // The socket has its old flags back by now. Left non-blocking, a read without a time-out would
  // fail with EAGAIN instead of waiting.
  return fd;
}

// An errno value for a getaddrinfo failure: every failure of a connect
// carries a system code, as on Windows, where the resolver's codes are
// Winsock's.
int resolverCode(int gai) {
  if (gai == EAI_SYSTEM) return errno;
  if (gai == EAI_MEMORY) return ENOMEM;
  if (gai == EAI_AGAIN) return EAGAIN;
  // An unknown host name ends up here, with a code that isTimeoutError() and
  // isRefusedOrResetError() both reject.
  return EINVAL;
}

}  // namespace

TcpConnection::TcpConnection() = default;
// The platform state holds the socket in a ScopedHandle, which closes it.
TcpConnection::~TcpConnection() = default;
// Moving empties the source's pointer, so a moved-from connection counts as closed and its methods
// must allow for a null impl_.
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;

bool TcpConnection::isOpen() const { return impl_ && impl_->fd; }

Result<size_t> TcpConnection::write(const char* data, size_t size) {
  if (!isOpen()) return {0, Error::New("write: connection is closed")};
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away gives EPIPE, not a process-ending SIGPIPE.
    ssize_t n = ::send(impl_->fd.get(), data, size, MSG_NOSIGNAL);
    if (n >= 0) return {static_cast<size_t>(n), {}};
    // send reports EINTR only when it has taken no bytes, so repeating it cannot send data twice.
    if (errno == EINTR) continue;
    return {0, Error::FromSystem(errno, format("write to %s: ", impl_->peer))};
  }
}

Result<size_t> TcpConnection::read(char* data, size_t size) {
  if (!isOpen()) return {0, Error::New("read: connection is closed")};
  // The wait in poll is what limits the read, since recv itself would block. After a time-out the
  // connection stays open and can be read again.
  if (impl_->readTimeout.count() > 0 && !waitReady(impl_->fd.get(), POLLIN, impl_->readTimeout)) {
    if (errno == ETIMEDOUT) return {0, timeoutError("read from " + impl_->peer, impl_->readTimeout)};
    return {0, Error::FromSystem(errno, format("read from %s: ", impl_->peer))};
  }
  for (;;) {
    ssize_t n = ::recv(impl_->fd.get(), data, size, 0);
    // A count of 0, the peer's orderly close, passes through as a success and not as an error.
    if (n >= 0) return {static_cast<size_t>(n), {}};
    if (errno == EINTR) continue;
    return {0, Error::FromSystem(errno, format("read from %s: ", impl_->peer))};
  }
}

void TcpConnection::setReadTimeout(std::chrono::milliseconds timeout) {
  // Kept here and not set on the socket; read() looks it up on each call. Without state there is
  // nothing to set, and the value is dropped.
  if (impl_) impl_->readTimeout = timeout;
}

void TcpConnection::setNoDelay(bool on) {
  if (!isOpen()) return;
  int v = on ? 1 : 0;
  ::setsockopt(impl_->fd.get(), IPPROTO_TCP, TCP_NODELAY, &v, sizeof v);
}

Error TcpConnection::close() {
  // ScopedHandle gives the descriptor up before closing it, so even after a failure the connection
  // is closed and no second close can hit a reused number. An already empty handle reports
  // success.
  if (impl_ && !impl_->fd.close()) return Error::FromSystem(errno, "close: ");
  return {};
}

Result<TcpConnection> tcpConnect(const std::string& host, int port,
                                 std::chrono::milliseconds timeout) {
  const std::string where = endpointText(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address several times, once for each
  // type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) {
    return {{}, Error::New(format("connect to %s: %s", where, ::gai_strerror(gai)), resolverCode(gai))};
  }
  int lastErr = ECONNREFUSED;
  ScopedFd fd;
  // Tries the addresses in the resolver's order and stops at the first that connects. The time-out
  // starts anew for each: two silent addresses at 1000 ms take about 2000 ms. If none connects,
  // the error of the last attempt is reported.
  for (addrinfo* ai = list; ai && !fd; ai = ai->ai_next) fd = connectOne(ai, timeout, &lastErr);
  ::freeaddrinfo(list);
  if (!fd) return {{}, Error::FromSystem(lastErr, format("connect to %s: ", where))};

  TcpConnection conn;
  conn.impl_ = std::make_unique<TcpConnection::Impl>();
  conn.impl_->fd = std::move(fd);
  conn.impl_->peer = where;
  return {std::move(conn), {}};
}

// Only the code is compared, so a time-out reported by the system itself counts as well as one
// from waitReady().
bool isTimeoutError(const Error& err) { return err && err.systemCode() == ETIMEDOUT; }

bool isRefusedOrResetError(const Error& err) {
  const uint32_t code = err.systemCode();
  // EPIPE is what a write gets once the connection is no longer open for sending.
  return err && (code == ECONNREFUSED || code == ECONNRESET || code == EPIPE);
}

// A refused loopback connect is answered at once here; nothing is asked, so
// there is nothing for the hook to see.
void setNoSynRetransmissionHookForTesting(NoSynRetransmissionHook) {}

TcpListener::TcpListener() = default;
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The platform state holds the socket in a ScopedHandle, which closes it.
TcpListener::~TcpListener() = default;
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;

bool TcpListener::isOpen() const { return impl_ && impl_->fd; }
int TcpListener::port() const { return impl_ ? impl_->port : 0; }

Result<TcpConnection> TcpListener::accept() {
  if (!isOpen()) return {{}, Error::New("accept: listener is closed")};
  // Large enough for an IPv4 or an IPv6 peer; the family filled in by accept4 decides below how it
  // is read.
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  int accepted;
  do {
    accepted = ::accept4(impl_->fd.get(), reinterpret_cast<sockaddr*>(&addr), &len, SOCK_CLOEXEC);
  } while (accepted < 0 && errno == EINTR);
  if (accepted < 0) return {{}, Error::FromSystem(errno, "accept: ")};
  ScopedFd fd(accepted);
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
  conn.impl_->fd = std::move(fd);
  // The numeric address serves the error texts of read and write; no name lookup is made for it.
  conn.impl_->peer = endpointText(host, peerPort);
  return {std::move(conn), {}};
}

Error TcpListener::close() {
  if (impl_ && !impl_->fd.close()) return Error::FromSystem(errno, "close: ");
  return {};
}

namespace {

// Shared by tcpListen and tcpReserve. With listening false the socket is bound but never put into
// the listening state, so it holds the port while connects to it are refused.
Result<TcpListener> bindListener(const std::string& host, int port, bool listening) {
  const std::string where = endpointText(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  // AI_NUMERICHOST accepts literal addresses only, so a name fails at once without a lookup.
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return {{}, Error::New(format("listen on %s: %s", where, ::gai_strerror(gai)))};
  // The first entry is enough, as a literal stands for one address.
  ScopedFd fd(::socket(list->ai_family, list->ai_socktype | SOCK_CLOEXEC, list->ai_protocol));
  // A reserved port is bound without address reuse, so that no other
  // socket can bind it while it is held.
  int one = 1;
  if (fd && listening) ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  // The steps stop at the first failure, which leaves errno as that step set it.
  const bool bound = fd && ::bind(fd.get(), list->ai_addr, list->ai_addrlen) == 0 &&
                     (!listening || ::listen(fd.get(), 128) == 0);
  // Saved before freeaddrinfo, which may change errno; the value is used only when bound is false.
  const int e = errno;
  ::freeaddrinfo(list);
  if (!bound) return {{}, Error::FromSystem(e, format("listen on %s: ", where))};
  sockaddr_storage addr{};
  socklen_t len = sizeof addr;
  ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Asked from the socket because port 0 lets the system choose; the number arrives in network
  // byte order.
  int boundPort = addr.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  auto impl = std::make_unique<TcpListener::Impl>();
  impl->fd = std::move(fd);
  impl->port = boundPort;
  return {TcpListener(std::move(impl)), {}};
}

}  // namespace

Result<TcpListener> tcpListen(const std::string& host, int port) { return bindListener(host, port, true); }

// Port 0 picks a free port, which the caller then reads from port().
Result<TcpListener> tcpReserve(const std::string& host) { return bindListener(host, 0, false); }

}  // namespace base
