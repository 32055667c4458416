// Windows side of the TCP seam: Winsock 2 with select() for the time-outs.
// Winsock error codes (WSAE...) are system message codes, so the error texts
// come from the same US-English message table as every other system error.
#include <winsock2.h>
#include <mstcpip.h>
#include <ws2tcpip.h>

#include <mutex>

#include "base/format.h"
#include "base/handle_traits_win32.h"
#include "base/tcp.h"

namespace base {

// Held by pointer and absent in a default-built or moved-from connection, which is why the methods
// test impl_ before they use it.
struct TcpConnection::Impl {
  ScopedSocket s;
  std::string peer;  // "host:port", for error texts
  // Zero means no limit: read then goes straight to a blocking recv.
  std::chrono::milliseconds readTimeout{0};
};

struct TcpListener::Impl {
  ScopedSocket s;
  // In host byte order, as read back after the bind, so it is the real port even when 0 was asked
  // for.
  int port = 0;
};

namespace {

// Winsock needs one WSAStartup per process before the first socket call;
// the library is left initialised until the process ends.
Error ensureWinsock() {
  static std::once_flag once;
  // Kept beside the flag so that later callers see the first result too: a failed startup is not
  // tried again, and each call reports the same error.
  static int startupResult = 0;
  std::call_once(once, [] {
    WSADATA data;
    startupResult = ::WSAStartup(MAKEWORD(2, 2), &data);
  });
  if (startupResult != 0) return Error::FromSystem(startupResult, "WSAStartup: ");
  return {};
}

// Splits into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1 and tv_usec
// 500000.
timeval toTimeval(std::chrono::milliseconds d) {
  timeval tv;
  tv.tv_sec = static_cast<long>(d.count() / 1000);
  tv.tv_usec = static_cast<long>((d.count() % 1000) * 1000);
  return tv;
}

// The test hook of the loopback request; never destroyed, since connects
// may run on other threads while the process ends.
struct HookSlot {
  std::mutex mu;
  NoSynRetransmissionHook hook;
};

HookSlot& hookSlot() {
  static HookSlot* slot = new HookSlot;
  return *slot;
}

// Returns a copy, so the hook runs without the lock held and may be replaced meanwhile by another
// thread.
NoSynRetransmissionHook currentHook() {
  HookSlot& slot = hookSlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  return slot.hook;
}

// The address fields are in network byte order, so their bytes in memory already read 127, 0, 0, 1
// as isLoopbackAddress expects. Other families count as not loopback.
bool isLoopback(const addrinfo* ai) {
  if (ai->ai_family == AF_INET) {
    const auto* a = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
    return isLoopbackAddress(reinterpret_cast<const unsigned char*>(&a->sin_addr), 4);
  }
  if (ai->ai_family == AF_INET6) {
    const auto* a = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
    return isLoopbackAddress(reinterpret_cast<const unsigned char*>(&a->sin6_addr), 16);
  }
  return false;
}

std::string numericHost(const addrinfo* ai) {
  char host[INET6_ADDRSTRLEN] = "";
  if (ai->ai_family == AF_INET6) {
    ::inet_ntop(AF_INET6, &reinterpret_cast<const sockaddr_in6*>(ai->ai_addr)->sin6_addr, host, sizeof host);
  } else {
    ::inet_ntop(AF_INET, &reinterpret_cast<const sockaddr_in*>(ai->ai_addr)->sin_addr, host, sizeof host);
  }
  return host;
}

// A loopback connect that meets a reset is retried by Windows as if the SYN
// had been lost, so "refused" arrives only after about two seconds: ask for
// no SYN retransmission on this socket (Windows 10 1703 and later). Older
// systems refuse the request; the connect then simply behaves as before.
void requestNoSynRetransmission(SOCKET s, const addrinfo* ai) {
  TCP_INITIAL_RTO_PARAMETERS params{};
  // Leaves the round-trip estimate to the system; the request is about the number of
  // retransmissions alone.
  params.Rtt = TCP_INITIAL_RTO_UNSPECIFIED_RTT;
  params.MaxSynRetransmissions = TCP_INITIAL_RTO_NO_SYN_RETRANSMISSIONS;
  DWORD returned = 0;
  // 0 stands for accepted, anything else is the Winsock code of the refusal; the hook receives
  // this value.
  uint32_t answer = 0;
  if (::WSAIoctl(s, SIO_TCP_INITIAL_RTO, &params, sizeof params, nullptr, 0, &returned, nullptr,
                 nullptr) != 0) {
    answer = static_cast<uint32_t>(::WSAGetLastError());
  }
  if (NoSynRetransmissionHook hook = currentHook()) answer = hook(numericHost(ai), answer);
  // Best effort: whatever the answer, the connect goes on in the same way.
  (void)answer;
}

// One connect attempt to one resolved address; nothing held, with *err
// set, on failure.
ScopedSocket connectOne(const addrinfo* ai, std::chrono::milliseconds timeout, int* err) {
  // The socket is owned from here on, so each early return closes it. The error code is stored
  // before that return, since closing could change the thread's last error.
  ScopedSocket s(::socket(ai->ai_family, ai->ai_socktype, ai->ai_protocol));
  if (!s) {
    *err = ::WSAGetLastError();
    return {};
  }
  // Child processes must not inherit the socket.
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  // Must come before connect, because it governs how the SYN that connect sends is repeated.
  if (isLoopback(ai)) requestNoSynRetransmission(s.get(), ai);
  // Zero or a negative time-out means a blocking connect that lasts as long as the system lets it.
  if (timeout.count() <= 0) {
    if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) == 0) return s;
    *err = ::WSAGetLastError();
    return {};
  }
  // A blocking connect cannot be given a limit here, so the socket is made non-blocking for the
  // attempt and select does the waiting.
  u_long nonBlocking = 1;
  ::ioctlsocket(s.get(), FIONBIO, &nonBlocking);
  if (::connect(s.get(), ai->ai_addr, static_cast<int>(ai->ai_addrlen)) != 0) {
    int e = ::WSAGetLastError();
    // WSAEWOULDBLOCK only says that the connect is under way; any other code is a final failure.
    if (e != WSAEWOULDBLOCK) {
      *err = e;
      return {};
    }
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s.get(), &writable);
    // Winsock reports a failed connect in the third set, not as writable. Without it a refused
    // connect would sit out the whole time-out and be reported as WSAETIMEDOUT.
    FD_SET(s.get(), &failed);
    timeval tv = toTimeval(timeout);
    int n = ::select(0, nullptr, &writable, &failed, &tv);
    if (n == 0) {
      *err = WSAETIMEDOUT;
      return {};
    }
    if (n == SOCKET_ERROR) {
      *err = ::WSAGetLastError();
      return {};
    }
    if (FD_ISSET(s.get(), &failed)) {
      // select tells that the connect failed but not why; the reason is kept on the socket as
      // SO_ERROR. If that reads 0, a refusal is reported, so that *err never says success for a
      // failure.
      int soErr = 0;
      int len = sizeof soErr;
      ::getsockopt(s.get(), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&soErr), &len);
      *err = soErr != 0 ? soErr : WSAECONNREFUSED;
      return {};
    }
  }
  // Back to blocking mode: write and read count on send and recv to wait, and would otherwise fail
  // with WSAEWOULDBLOCK.
  u_long blocking = 0;
  ::ioctlsocket(s.get(), FIONBIO, &blocking);
  return s;
}

// Builds the peer name of an accepted connection from its numeric address, with no name lookup.
// Ports are stored in network order: 8080 is 0x1F90, which a little-endian machine would read as
// 0x901F without ntohs.
std::string peerText(const sockaddr_storage& addr) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (addr.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&addr);
    ::inet_ntop(AF_INET6, &a->sin6_addr, host, sizeof host);
    port = ntohs(a->sin6_port);
  } else {
    auto* a = reinterpret_cast<const sockaddr_in*>(&addr);
    ::inet_ntop(AF_INET, &a->sin_addr, host, sizeof host);
    port = ntohs(a->sin_port);
  }
  return endpointText(host, port);
}

}  // namespace

TcpConnection::TcpConnection() = default;
// The platform state holds the socket in a ScopedHandle, which closes it.
TcpConnection::~TcpConnection() = default;
TcpConnection::TcpConnection(TcpConnection&&) noexcept = default;
TcpConnection& TcpConnection::operator=(TcpConnection&&) noexcept = default;

bool TcpConnection::isOpen() const { return impl_ && impl_->s; }

// May send less than asked, so the caller must look at the returned count and send the rest
// itself.
Result<size_t> TcpConnection::write(const char* data, size_t size) {
  if (!isOpen()) return {0, Error::New("write: connection is closed")};
  // send takes an int length; the cap keeps a larger size_t from overflowing it. A 3 GiB buffer
  // goes out in pieces of at most 1 GiB, one for each call.
  int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int n = ::send(impl_->s.get(), data, chunk, 0);
  if (n == SOCKET_ERROR) {
    return {0, Error::FromSystem(::WSAGetLastError(), format("write to %s: ", impl_->peer))};
  }
  return {static_cast<size_t>(n), {}};
}

// The time-out limits the wait for the first data of this one call, not a whole message: a caller
// that loops starts a new wait each time. A peer that closed in order gives 0 bytes with no error.
Result<size_t> TcpConnection::read(char* data, size_t size) {
  if (!isOpen()) return {0, Error::New("read: connection is closed")};
  if (impl_->readTimeout.count() > 0) {
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(impl_->s.get(), &readable);
    timeval tv = toTimeval(impl_->readTimeout);
    // Winsock ignores the first argument of select, so 0 will do. The socket also counts as
    // readable once the peer has closed or reset it, and recv then tells which.
    int n = ::select(0, &readable, nullptr, nullptr, &tv);
    if (n == 0) {
      // select sets no error code for a time-out, so WSAETIMEDOUT is attached by hand;
      // isTimeoutError recognises the error by it.
      return {0, Error::New(format("read from %s: timed out: no data within %v", impl_->peer,
                                   impl_->readTimeout),
                            WSAETIMEDOUT)};
    }
    if (n == SOCKET_ERROR) {
      return {0, Error::FromSystem(::WSAGetLastError(), format("read from %s: ", impl_->peer))};
    }
  }
  int chunk = size > 0x40000000 ? 0x40000000 : static_cast<int>(size);
  int n = ::recv(impl_->s.get(), data, chunk, 0);
  if (n == SOCKET_ERROR) {
    return {0, Error::FromSystem(::WSAGetLastError(), format("read from %s: ", impl_->peer))};
  }
  return {static_cast<size_t>(n), {}};
}

void TcpConnection::setReadTimeout(std::chrono::milliseconds timeout) {
  if (impl_) impl_->readTimeout = timeout;
}

// Turns Nagle's algorithm off or on. With it off, small writes leave at once instead of waiting
// for earlier data to be acknowledged.
void TcpConnection::setNoDelay(bool on) {
  if (!isOpen()) return;
  BOOL v = on ? TRUE : FALSE;
  ::setsockopt(impl_->s.get(), IPPROTO_TCP, TCP_NODELAY, reinterpret_cast<const char*>(&v), sizeof v);
}

// Succeeds without doing anything when there is no state or the socket was closed before, so it
// may be called repeatedly.
Error TcpConnection::close() {
  if (impl_ && !impl_->s.close()) return Error::FromSystem(::WSAGetLastError(), "close: ");
  return {};
}

// Tries the resolved addresses in order and keeps the first that connects. The time-out applies to
// each address: with 5000 ms and two silent addresses the call can take about ten seconds. When
// all fail, the error is that of the last one tried.
Result<TcpConnection> tcpConnect(const std::string& host, int port,
                                 std::chrono::milliseconds timeout) {
  if (Error err = ensureWinsock()) return {{}, err};
  const std::string where = endpointText(host, port);
  addrinfo hints{};
  // Both IPv4 and IPv6 addresses are wanted, so "localhost" may yield one of each.
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return {{}, Error::FromSystem(gai, format("connect to %s: ", where))};
  int lastErr = WSAECONNREFUSED;
  ScopedSocket s;
  for (addrinfo* ai = list; ai && !s; ai = ai->ai_next) s = connectOne(ai, timeout, &lastErr);
  ::freeaddrinfo(list);
  if (!s) return {{}, Error::FromSystem(lastErr, format("connect to %s: ", where))};

  TcpConnection conn;
  conn.impl_ = std::make_unique<TcpConnection::Impl>();
  conn.impl_->s = std::move(s);
  // Keeps the name the caller gave, so later read and write errors show that and not the resolved
  // address.
  conn.impl_->peer = where;
  return {std::move(conn), {}};
}

// True for a read that ran out of time and for a connect that did, since both carry this code.
bool isTimeoutError(const Error& err) { return err && err.systemCode() == WSAETIMEDOUT; }

bool isRefusedOrResetError(const Error& err) {
  const uint32_t code = err.systemCode();
  return err && (code == WSAECONNREFUSED || code == WSAECONNRESET);
}

// An empty hook switches it off. A connect that has already copied the old hook may still call it,
// so whatever that hook refers to must outlive the connects in progress.
void setNoSynRetransmissionHookForTesting(NoSynRetransmissionHook hook) {
  HookSlot& slot = hookSlot();
  std::lock_guard<std::mutex> lock(slot.mu);
  slot.hook = std::move(hook);
}

TcpListener::TcpListener() = default;
TcpListener::TcpListener(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// The platform state holds the socket in a ScopedHandle, which closes it.
TcpListener::~TcpListener() = default;
TcpListener::TcpListener(TcpListener&&) noexcept = default;
TcpListener& TcpListener::operator=(TcpListener&&) noexcept = default;

bool TcpListener::isOpen() const { return impl_ && impl_->s; }
int TcpListener::port() const { return impl_ ? impl_->port : 0; }

// Blocks until a client connects; there is no time-out. The new connection has a socket of its own
// and starts without a read time-out.
Result<TcpConnection> TcpListener::accept() {
  if (!isOpen()) return {{}, Error::New("accept: listener is closed")};
  sockaddr_storage addr{};
  int len = sizeof addr;
  ScopedSocket s(::accept(impl_->s.get(), reinterpret_cast<sockaddr*>(&addr), &len));
  if (!s) return {{}, Error::FromSystem(::WSAGetLastError(), "accept: ")};
  ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
  TcpConnection conn;
  conn.impl_ = std::make_unique<TcpConnection::Impl>();
  conn.impl_->s = std::move(s);
  conn.impl_->peer = peerText(addr);
  return {std::move(conn), {}};
}

Error TcpListener::close() {
  if (impl_ && !impl_->s.close()) return Error::FromSystem(::WSAGetLastError(), "close: ");
  return {};
}

namespace {

// Shared by tcpListen and tcpReserve; `listening` decides whether the bound socket also takes
// connections. Without listen the port is occupied, yet connects to it are refused.
Result<TcpListener> bindListener(const std::string& host, int port, bool listening) {
  if (Error err = ensureWinsock()) return {{}, err};
  const std::string where = endpointText(host, port);
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* list = nullptr;
  const std::string service = std::to_string(port);
  int gai = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
  if (gai != 0) return {{}, Error::FromSystem(gai, format("listen on %s: ", where))};
  ScopedSocket s(::socket(list->ai_family, list->ai_socktype, list->ai_protocol));
  if (s) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s.get()), HANDLE_FLAG_INHERIT, 0);
    // A reserved port is held exclusively: on Windows another socket with
    // SO_REUSEADDR could otherwise bind it too.
    BOOL exclusive = TRUE;
    if (!listening) {
      ::setsockopt(s.get(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive),
                   sizeof exclusive);
    }
  }
  // Stops at the first step that fails, so the last error belongs to that step.
  const bool bound = s && ::bind(s.get(), list->ai_addr, static_cast<int>(list->ai_addrlen)) == 0 &&
                     (!listening || ::listen(s.get(), SOMAXCONN) == 0);
  // Saved before freeaddrinfo, which could overwrite it. It means something only if `bound` is
  // false.
  const int e = ::WSAGetLastError();
  ::freeaddrinfo(list);
  if (!bound) return {{}, Error::FromSystem(e, format("listen on %s: ", where))};
  sockaddr_storage addr{};
  int len = sizeof addr;
  ::getsockname(s.get(), reinterpret_cast<sockaddr*>(&addr), &len);
  // Port 0 lets the system choose, so the number is read back from the socket.
  int boundPort = addr.ss_family == AF_INET6
                      ? ntohs(reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port)
                      : ntohs(reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  auto impl = std::make_unique<TcpListener::Impl>();
  impl->s = std::move(s);
  impl->port = boundPort;
  return {TcpListener(std::move(impl)), {}};
}

}  // namespace

Result<TcpListener> tcpListen(const std::string& host, int port) { return bindListener(host, port, true); }

Result<TcpListener> tcpReserve(const std::string& host) { return bindListener(host, 0, false); }

}  // namespace base
