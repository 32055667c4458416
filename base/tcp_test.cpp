/*
 * Exercises the TCP calls over real loopback sockets, with both ends in one process. Tests that
 * need a live connection build it with connectedPair; those that need a refusal aim at a port held
 * by tcpReserve, which is bound but does not listen. Ports come from the system (port 0), so runs
 * do not collide on a fixed number. The address table needs no socket at all.
 */
#include "base/tcp.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace base {
namespace {

using std::chrono::milliseconds;

// A connected pair over loopback: the client side and the accepted side.
struct Pair {
  TcpConnection client;
  TcpConnection server;
};

// One thread is enough: the system completes the handshake into the listener's backlog, so
// tcpConnect returns before accept is called. The checks are EXPECT because ASSERT cannot be used
// in a function that returns a value.
Pair connectedPair() {
  auto listener = tcpListen("127.0.0.1", 0);
  EXPECT_TRUE(listener.ok()) << listener.err.message();
  auto client = tcpConnect("127.0.0.1", listener.value.port(), milliseconds(5000));
  EXPECT_TRUE(client.ok()) << client.err.message();
  auto server = listener.value.accept();
  EXPECT_TRUE(server.ok()) << server.err.message();
  // The listener closes on return; an accepted connection has its own socket and lives on.
  return {std::move(client.value), std::move(server.value)};
}

// A reserved port refuses connects and cannot be taken by a listener.
TEST(TcpTest, ConnectToReservedPortFailsWithSystemText) {
  auto reserved = tcpReserve("127.0.0.1");
  ASSERT_TRUE(reserved.ok()) << reserved.err.message();
  const int port = reserved.value.port();
  EXPECT_FALSE(tcpListen("127.0.0.1", port).ok());
  // Zero takes the plain blocking connect, 5000 ms the one with a time-out; both must report the
  // refusal alike.
  for (auto timeout : {milliseconds(0), milliseconds(5000)}) {
    auto conn = tcpConnect("127.0.0.1", port, timeout);
    ASSERT_FALSE(conn.ok());
    EXPECT_FALSE(conn.value.isOpen());
    EXPECT_NE(conn.err.systemCode(), 0u) << conn.err.message();
    // rfind with position 0 can match only at the start, so this checks the prefix; the system's
    // own text follows it.
    EXPECT_EQ(conn.err.message().rfind("connect to 127.0.0.1:" + std::to_string(port) + ": ", 0),
              0u)
        << conn.err.message();
  }
}

TEST(TcpTest, EchoBothWaysAndPeerCloseReadsZero) {
  Pair p = connectedPair();
  const std::string msg = "000chost:devices";
  auto w = p.client.write(msg.data(), msg.size());
  ASSERT_TRUE(w.ok()) << w.err.message();
  ASSERT_EQ(w.value, msg.size());

  std::string got;
  char buf[64];
  // TCP keeps no message borders: the 16 bytes may arrive in several reads, so they are gathered
  // until the count is reached.
  while (got.size() < msg.size()) {
    auto r = p.server.read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.err.message();
    ASSERT_GT(r.value, 0u);
    got.append(buf, r.value);
  }
  EXPECT_EQ(got, msg);

  ASSERT_TRUE(p.server.write("OKAY", 4).ok());
  ASSERT_TRUE(p.server.close().ok());
  EXPECT_TRUE(p.server.close().ok());  // second close does nothing

  got.clear();
  // Only a read of 0 bytes ends the loop, which proves that "OKAY", sent before the close, is
  // delivered ahead of the end of the stream.
  for (;;) {
    auto r = p.client.read(buf, sizeof buf);
    ASSERT_TRUE(r.ok()) << r.err.message();
    if (r.value == 0) break;
    got.append(buf, r.value);
  }
  EXPECT_EQ(got, "OKAY");
}

TEST(TcpTest, ReadTimeoutGivesTimeoutError) {
  Pair p = connectedPair();
  p.client.setReadTimeout(milliseconds(50));
  char buf[4];
  auto r = p.client.read(buf, sizeof buf);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(isTimeoutError(r.err)) << r.err.message();
  EXPECT_NE(r.err.message().find("timed out"), std::string::npos) << r.err.message();

  // Data that arrives before the time-out is read normally.
  ASSERT_TRUE(p.server.write("x", 1).ok());
  // The same connection is used again: a read that timed out must leave it usable.
  r = p.client.read(buf, sizeof buf);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, 1u);
}

// What the peer answers by itself, against what is no answer of its: a
// time-out, or an error of this side.
TEST(TcpTest, ARefusalIsThePeersOwnErrorATimeOutIsNot) {
  auto reserved = tcpReserve("127.0.0.1");
  ASSERT_TRUE(reserved.ok()) << reserved.err.message();
  auto refused = tcpConnect("127.0.0.1", reserved.value.port(), milliseconds(5000));
  ASSERT_FALSE(refused.ok());
  EXPECT_TRUE(isRefusedOrResetError(refused.err)) << refused.err.message();
  EXPECT_FALSE(isTimeoutError(refused.err)) << refused.err.message();

  // A reset: tcp_posix_test.cpp (Wine ends a connection in order where
  // Linux and Windows reset it).
  Pair quiet = connectedPair();
  char buf[4];
  // The server side stays open and silent, so the time-out is the one way this read can end.
  quiet.client.setReadTimeout(milliseconds(20));
  auto timedOut = quiet.client.read(buf, sizeof buf);
  ASSERT_FALSE(timedOut.ok());
  EXPECT_FALSE(isRefusedOrResetError(timedOut.err)) << timedOut.err.message();
  // An error without a system code, and no error at all, must not count as a refusal either.
  EXPECT_FALSE(isRefusedOrResetError(Error::New("not an adb server: status \"HTTP\"")));
  EXPECT_FALSE(isRefusedOrResetError(Error()));
}

TEST(TcpTest, LoopbackAddresses) {
  using Bytes = std::vector<unsigned char>;
  // Pads the tail with leading zeros to 16 bytes: {1, 1} gives 14 zeros, then 1, 1, which is
  // ::101.
  auto v6 = [](std::initializer_list<unsigned char> tail) {
    Bytes b(16 - tail.size(), 0);
    b.insert(b.end(), tail);
    return b;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    bool loopback;
  } cases[] = {
      {"127.0.0.1", {127, 0, 0, 1}, true},
      {"127.255.3.4", {127, 255, 3, 4}, true},
      {"126.0.0.1", {126, 0, 0, 1}, false},
      {"128.0.0.1", {128, 0, 0, 1}, false},
      {"0.0.0.0", {0, 0, 0, 0}, false},
      {"10.0.0.1", {10, 0, 0, 1}, false},
      {"::1", v6({1}), true},
      {"::", v6({}), false},
      {"::2", v6({2}), false},
      {"::101", v6({1, 1}), false},
      {"::ffff:127.0.0.1", v6({0xff, 0xff, 127, 0, 0, 1}), true},
      {"::ffff:8.8.8.8", v6({0xff, 0xff, 8, 8, 8, 8}), false},
      {"::127.0.0.1 (IPv4-compatible, not mapped)", v6({127, 0, 0, 1}), false},
      {"::feff:127.0.0.1", v6({0xfe, 0xff, 127, 0, 0, 1}), false},
      {"1::1", Bytes{0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"fe80::1", Bytes{0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, false},
      {"5 bytes", {127, 0, 0, 1, 0}, false},
      {"empty", {}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(isLoopbackAddress(c.bytes.data(), c.bytes.size()), c.loopback) << c.name;
  }
}

TEST(TcpTest, ConnectsOverIpv6LoopbackWhenAvailable) {
  auto listener = tcpListen("::1", 0);
  ASSERT_TRUE(listener.ok()) << "no IPv6 loopback: " << listener.err.message();
  // The thread uses the listener by reference, so it is joined before the listener goes out of
  // scope.
  std::thread t([&] { (void)listener.value.accept(); });
  auto conn = tcpConnect("::1", listener.value.port(), milliseconds(5000));
  t.join();
  EXPECT_TRUE(conn.ok()) << conn.err.message();
}

}  // namespace
}  // namespace base
