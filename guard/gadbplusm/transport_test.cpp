/*
 * Tests the adb exchange at two levels. The framing helpers _send, _readN and parseLengthField run
 * on an in-memory stream or plain strings, which makes partial writes and early ends exact; the
 * transport and client run over loopback sockets, against a raw listener or a scripted fake
 * server. Where a reply is needed, its script is pushed before the client connects. Errors are
 * matched by identity where the cause must survive and by text where the wording matters.
 */
#include "guard/gadbplusm/transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <deque>
#include <string>
#include <vector>

#include "base/format.h"
#include "guard/gadbplusm/client.h"
#include "guard/gadbplusm/gadbplusmd.h"
#include "testing/fake_adb_server.h"
#include "testing/log_capture.h"

namespace gadbplusm {
namespace {

using std::chrono::milliseconds;
using testsupport::FakeAdbServer;
using testsupport::Script;
using testsupport::Step;

// A stream whose writes accept at most `chunk` bytes (0 = none) and whose
// reads hand out queued pieces, then end.
struct PieceStream {
  size_t chunk = 1;
  // Checked before anything else in write, so a failing stream takes no bytes at all.
  base::Error writeErr;
  std::string written;
  std::deque<std::string> pieces;
  // Reported only once pieces has run out, so queued bytes arrive before the failure; left unset,
  // the stream ends with a zero-byte read instead.
  base::Error readErr;
  // Counts calls, even those that return nothing, so a test can prove that no read was made.
  int reads = 0;

  base::Result<size_t> write(const char* data, size_t size) {
    if (writeErr) return {0, writeErr};
    size_t n = std::min(size, chunk);
    written.append(data, n);
    return {n, {}};
  }
  base::Result<size_t> read(char* data, size_t size) {
    ++reads;
    if (pieces.empty()) {
      if (readErr) return {0, readErr};
      return {0, {}};
    }
    std::string& p = pieces.front();
    // A request shorter than the front piece takes only its share: asking "OKAYmore" for 4 bytes
    // leaves "more" for the next read.
    size_t n = std::min(size, p.size());
    p.copy(data, n);
    p.erase(0, n);
    // A used-up piece has to go at once; left in the queue it would yield a zero-byte read, which
    // callers take as the end of the stream.
    if (p.empty()) pieces.pop_front();
    return {n, {}};
  }
};

TEST(SendTest, WritesWholeFrameOverPartialWrites) {
  PieceStream s;
  // The frame is 16 bytes, so at 3 per call it takes six writes, the last one carrying a single
  // byte.
  s.chunk = 3;
  ASSERT_FALSE(_send(s, "000chost:devices"));
  EXPECT_EQ(s.written, "000chost:devices");

  PieceStream empty;
  // With chunk 0 a write would come back as a broken connection, so success shows that none was
  // tried.
  empty.chunk = 0;
  EXPECT_FALSE(_send(empty, ""));  // nothing to write, no write call needed
}

TEST(SendTest, ZeroByteWriteIsConnBrokenAndWriteErrorsPassUnchanged) {
  PieceStream s;
  // A write that takes nothing and reports no error must end the send; retrying it would loop
  // forever.
  s.chunk = 0;
  base::Error err = _send(s, "0000");
  EXPECT_TRUE(err.is(ErrConnBroken));
  EXPECT_EQ(err.message(), "socket connection broken");
  // Identity decides, not wording: a new error with the same text is not ErrConnBroken.
  EXPECT_FALSE(base::Error::New("socket connection broken").is(ErrConnBroken));

  PieceStream failing;
  failing.writeErr = base::Error::New("write: broken pipe");
  err = _send(failing, "0000");
  EXPECT_TRUE(err.is(failing.writeErr));
}

TEST(ReadNTest, ExactReadsAcrossPiecesAndEndOfStream) {
  struct Case {
    std::deque<std::string> pieces;
    size_t size;
    std::string want;
    std::string wantErr;
  };
  // An end before the first byte is "EOF", an end after some of them "unexpected EOF", as with 2
  // of 4 bytes in "OK". On either error the value is empty.
  const std::vector<Case> cases = {
      {{"OK", "A", "Y"}, 4, "OKAY", ""},
      {{"OKAYmore"}, 4, "OKAY", ""},
      {{}, 4, "", "EOF"},
      {{"OK"}, 4, "", "unexpected EOF"},
      {{}, 0, "", ""},
  };
  for (const Case& c : cases) {
    PieceStream s;
    s.pieces = c.pieces;
    base::Result<std::string> r = _readN(s, c.size);
    EXPECT_EQ(r.value, c.want) << c.size;
    EXPECT_EQ(r.err.message(), c.wantErr) << c.size;
  }

  // Size 0 must return before reading, since a read on this empty stream would look like the end
  // of the stream.
  PieceStream untouched;
  EXPECT_TRUE(_readN(untouched, 0).ok());
  EXPECT_EQ(untouched.reads, 0);

  PieceStream failing;
  // The first read delivers one byte and the second fails, so the stream's own error must win over
  // "unexpected EOF".
  failing.pieces = {"O"};
  failing.readErr = base::Error::New("read: connection reset");
  base::Result<std::string> r = _readN(failing, 4);
  EXPECT_TRUE(r.err.is(failing.readErr));
  EXPECT_EQ(r.value, "");  // bytes before the failure are dropped
}

TEST(ParseLengthFieldTest, HexInEitherCaseAndClearErrors) {
  struct Case {
    const char* field;
    size_t want;
    const char* wantErr;
  };
  // The four characters are read as a signed hex number, so a sign uses up one of them: "+0ff" is
  // 255, while "-001" parses but is refused as negative. Prefixes and inner spaces are not
  // accepted, and a refused field gives the value 0.
  const Case cases[] = {
      {"0000", 0, ""},
      {"000c", 12, ""},
      {"00ff", 255, ""},
      {"00FF", 255, ""},
      {"fFfF", 65535, ""},
      {"+0ff", 255, ""},
      {"zz00", 0, "parsing length field \"zz00\": invalid hexadecimal number"},
      {"00 1", 0, "parsing length field \"00 1\": invalid hexadecimal number"},
      {"0x10", 0, "parsing length field \"0x10\": invalid hexadecimal number"},
      {"-001", 0, "parsing length field \"-001\": negative length"},
      {"-fff", 0, "parsing length field \"-fff\": negative length"},
  };
  for (const Case& c : cases) {
    base::Result<size_t> r = parseLengthField(c.field);
    EXPECT_EQ(r.value, c.want) << c.field;
    EXPECT_EQ(r.err.message(), c.wantErr) << c.field;
  }
}

// Everything the client put on the wire for one Send, read by a raw server.
std::string wireBytesOfSend(const std::string& command, base::Error* sendErr) {
  // Port 0 lets the system pick a free port, which port() then reports.
  auto listener = base::tcpListen("127.0.0.1", 0);
  EXPECT_TRUE(listener.ok());
  auto t = newTransport(base::format("127.0.0.1:%d", listener.value.port()));
  EXPECT_TRUE(t.ok()) << t.err.message();
  // The system completes the connect while the listener is still waiting, so one thread can
  // connect first and accept afterwards.
  auto server = listener.value.accept();
  *sendErr = t.value.Send(command);
  (void)t.value.Close();
  // Nothing is read until Send and Close have returned, so the socket buffers hold the whole frame
  // meanwhile, up to 65539 bytes.
  std::string got;
  char buf[4096];
  for (;;) {
    auto n = server.value.read(buf, sizeof buf);
    // Zero bytes means the client has closed and all it sent has been taken.
    if (n.err || n.value == 0) break;
    got.append(buf, n.value);
  }
  return got;
}

TEST(TransportTest, SendFramesWithFourLowerCaseHexDigits) {
  base::Error err;
  EXPECT_EQ(wireBytesOfSend("host:devices", &err), "000chost:devices");
  EXPECT_FALSE(err);
  EXPECT_EQ(wireBytesOfSend("", &err), "0000");
  const std::string long255(255, 'x');
  EXPECT_EQ(wireBytesOfSend(long255, &err), "00ff" + long255);
  // The largest body four hex digits can announce: 65535 is ffff.
  const std::string max(65535, 'y');
  EXPECT_EQ(wireBytesOfSend(max, &err), "ffff" + max);
  EXPECT_FALSE(err);
}

TEST(TransportTest, RequestTooLongForLengthFieldIsRefusedBeforeSending) {
  base::Error err;
  // 65536 is 10000 in hex, one digit too many. The empty result shows that not even the length
  // field went out.
  EXPECT_EQ(wireBytesOfSend(std::string(65536, 'z'), &err), "");
  EXPECT_EQ(err.message(),
            "request too long: 65536 bytes, the length field holds at most 65535");
}

TEST(TransportTest, ConnectFailureIsWrappedWithCause) {
  int port;
  {
    // The listener lives only in this block, so afterwards its port number is one on which nothing
    // listens and the connect fails.
    auto l = base::tcpListen("127.0.0.1", 0);
    ASSERT_TRUE(l.ok());
    port = l.value.port();
  }
  auto t = newTransport(base::format("127.0.0.1:%d", port));
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.err.message().rfind("adb transport: ", 0), 0u) << t.err.message();
  ASSERT_TRUE(t.err.cause());
  // The wrapper adds its prefix and nothing else to the cause's text; the system error code stays
  // reachable through it.
  EXPECT_EQ(t.err.message(), "adb transport: " + t.err.cause().message());
  EXPECT_NE(t.err.systemCode(), 0u);
  EXPECT_FALSE(t.value.sock.isOpen());
}

TEST(TransportTest, ReadTimeoutDefaultsAndBound) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  auto t = newTransport(server.address());
  ASSERT_TRUE(t.ok()) << t.err.message();
  // Two separate settings: readTimeout comes from the second argument, or is 999 ns without one,
  // while readBound starts at kExchangeReadTimeout whatever that argument is.
  EXPECT_EQ(t.value.readTimeout, std::chrono::nanoseconds(999));
  EXPECT_EQ(t.value.readBound, kExchangeReadTimeout);
  auto t2 = newTransport(server.address(), std::chrono::seconds(3));
  ASSERT_TRUE(t2.ok());
  EXPECT_EQ(t2.value.readTimeout, std::chrono::seconds(3));
}

// The production bound is kExchangeReadTimeout; the test shortens the
// transport's copy so a stalled server is seen without a long wait.
TEST(TransportTest, StalledServerEndsInTimeoutErrorPassedUp) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  // The stalls fall before the status, inside the length field of a good reply, and before the
  // message that follows a FAIL.
  for (const std::string& before : {std::string(), std::string("OKAY00"), std::string("FAIL")}) {
    server.pushScript({Step::send(before), Step::stall()});
    auto t = newTransport(server.address());
    ASSERT_TRUE(t.ok()) << t.err.message();
    t.value.readBound = milliseconds(100);
    ASSERT_FALSE(t.value.Send("host:devices"));
    base::Error err = t.value.VerifyResponse();
    // Only "OKAY00" gets past VerifyResponse; its timeout has to come from UnpackString.
    if (!err) err = t.value.UnpackString().err;
    EXPECT_TRUE(base::isTimeoutError(err)) << before << ": " << err.message();
    EXPECT_NE(err.message().find("timed out"), std::string::npos) << err.message();
  }
}

// The bound covers the whole reply, not each receive: a server that sends
// one byte every 50 ms (each well within the bound) would otherwise hold the
// exchange for the two seconds its reply takes.
TEST(TransportTest, TricklingServerEndsAtTheExchangeBound) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  Script trickle;
  // 0020 is hex for the 32 payload bytes; with the 8 header bytes that makes 40 single-byte sends.
  for (char c : "OKAY0020" + std::string(32, 'x')) {
    trickle.push_back(Step::send(std::string(1, c)));
    trickle.push_back(Step::pauseFor(milliseconds(50)));
  }
  server.pushScript(trickle);
  auto t = newTransport(server.address());
  ASSERT_TRUE(t.ok()) << t.err.message();
  // At one byte per 50 ms roughly eight bytes arrive within 400 ms, so the bound runs out long
  // before the payload is complete.
  t.value.readBound = milliseconds(400);
  ASSERT_FALSE(t.value.Send("host:devices"));
  base::Error err = t.value.VerifyResponse();
  if (!err) err = t.value.UnpackString().err;
  EXPECT_TRUE(base::isTimeoutError(err)) << err.message();
  EXPECT_EQ(err.message().rfind("no complete reply within 400ms: ", 0), 0u) << err.message();
}

// Replies against VerifyResponse and UnpackString, through one exchange.
TEST(TransportTest, StatusAndReplyBlocks) {
  struct Case {
    const char* name;
    Script script;
    std::string want;
    std::string wantErr;
  };
  const std::string bytes255(255, 'b');
  // Only an exact "OKAY" is success. After any other status the next block is read as the failure
  // message, so "WHAT0000" ends in an empty one; if that block cannot be read, the read or parse
  // error is returned in place of "command failed".
  const std::vector<Case> cases = {
      {"empty payload", {Step::send("OKAY0000")}, "", ""},
      {"payload", {Step::send("OKAY0005hello")}, "hello", ""},
      {"upper-case length", {Step::send("OKAY00FF" + bytes255)}, bytes255, ""},
      {"pieces",
       {Step::send("OK"), Step::pauseFor(milliseconds(20)), Step::send("AY00"),
        Step::pauseFor(milliseconds(20)), Step::send("05hel"), Step::pauseFor(milliseconds(20)),
        Step::send("lo")},
       "hello", ""},
      {"FAIL status", {Step::send("FAIL0003abc")}, "", "command failed: abc"},
      {"lower-case okay is a failure", {Step::send("okay0003abc")}, "", "command failed: abc"},
      {"other status", {Step::send("WHAT0000")}, "", "command failed: "},
      {"close after OKAY", {Step::send("OKAY"), Step::close()}, "", "EOF"},
      {"close inside status", {Step::send("OK"), Step::close()}, "", "unexpected EOF"},
      {"close before status", {Step::close()}, "", "EOF"},
      {"close inside payload", {Step::send("OKAY0005he"), Step::close()}, "", "unexpected EOF"},
      {"failure message unreadable", {Step::send("FAIL00"), Step::close()}, "",
       "unexpected EOF"},
      {"bad length", {Step::send("OKAYzz00hello")}, "",
       "parsing length field \"zz00\": invalid hexadecimal number"},
      {"negative length", {Step::send("OKAY-001x")}, "",
       "parsing length field \"-001\": negative length"},
      {"bad length of failure message", {Step::send("FAILxyz!")}, "",
       "parsing length field \"xyz!\": invalid hexadecimal number"},
  };
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  Client client{"127.0.0.1", server.port()};
  for (const Case& c : cases) {
    server.pushScript(c.script);
    base::Result<std::string> r = client.executeCommand("host:devices");
    EXPECT_EQ(r.value, c.want) << c.name;
    EXPECT_EQ(r.err.message(), c.wantErr) << c.name;
  }
  // One request per case, failing cases included: no error makes the client send again.
  EXPECT_EQ(server.requests(), std::vector<std::string>(cases.size(), "host:devices"));
}

TEST(TransportTest, OnlyVerifyResponseReadsNoPayload) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  // Had the client gone on to read a length field, it would have hung on the stall and timed out.
  server.pushScript({Step::send("OKAY"), Step::stall()});
  Client client{"127.0.0.1", server.port()};
  base::Result<std::string> r = client.executeCommand("host:kill", true);
  EXPECT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, "");
  // The client closed the stalled connection itself.
  EXPECT_TRUE(server.waitForConnections(1));
}

// The server keeps each connection open after its reply, so the connection
// ends only when the client closes it: on success and on every failure.
TEST(TransportTest, ExchangeClosesItsConnectionOnEveryWayOut) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  Client client{"127.0.0.1", server.port()};
  const std::vector<std::string> replies = {"OKAY0002ok", "FAIL0003abc", "OKAYzz00", "OKAY-001"};
  int n = 0;
  for (const std::string& reply : replies) {
    server.pushScript({Step::send(reply), Step::stall()});
    (void)client.executeCommand("host:devices");
    // The argument is the running total of connections, hence the increment for each exchange.
    EXPECT_TRUE(server.waitForConnections(++n)) << reply;
  }
  // NewClientWith makes a connection of its own, which must be closed too: the total goes from 4
  // to 5.
  base::Result<Client> c = NewClientWith("127.0.0.1", server.port());
  ASSERT_TRUE(c.ok());
  EXPECT_TRUE(server.waitForConnections(++n));
}

class TraceTest : public ::testing::Test {
 protected:
  // debugFlag is process-wide; resetting it here also covers a test that an ASSERT ends early.
  void TearDown() override { debugFlag = false; }
  std::vector<std::string> lines() { return log_.written(); }
  testsupport::LogCapture log_;
};

TEST_F(TraceTest, TraceLinesOnlyWhenSwitchedOn) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  Client client{"127.0.0.1", server.port()};

  server.pushScript({Step::send("OKAY0002ok")});
  ASSERT_TRUE(client.executeCommand("host:version").ok());
  // The capture is cumulative, so this check must come before the flag is set; the final list then
  // holds only the two traced exchanges.
  EXPECT_TRUE(lines().empty());

  debugFlag = true;
  server.pushScript({Step::send("OKAY0002ok")});
  ASSERT_TRUE(client.executeCommand("host:version").ok());
  server.pushScript({Step::send("FAIL0003abc")});
  ASSERT_FALSE(client.executeCommand("host:nope").ok());
  // On failure the message line precedes the status line, which quotes the message and so can be
  // written only after it has been unpacked.
  EXPECT_EQ(lines(), (std::vector<std::string>{
                         "[DEBUG] [gadbplus] --> host:version\n",
                         "[DEBUG] [gadbplus] <-- OKAY\n",
                         "[DEBUG] [gadbplus] \rok\n",
                         "[DEBUG] [gadbplus] --> host:nope\n",
                         "[DEBUG] [gadbplus] \rabc\n",
                         "[DEBUG] [gadbplus] <-- FAIL abc\n",
                     }));
}

}  // namespace
}  // namespace gadbplusm
