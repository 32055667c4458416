/*
 * Feeds ServerVersion scripted replies from a fake server and checks which ones it takes for an
 * adb server's, then tries a port where nothing listens. The cases run one after another against
 * the same server, each queueing its script before the call that will consume it.
 */
#include "guard/gadbplusm/server_version.h"

#include <gtest/gtest.h>

#include "testing/fake_adb_server.h"

namespace gadbplusm {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using testsupport::FakeAdbServer;
using testsupport::Step;

// The bad replies fail at successive points: status, length field, digits. "OKAY00" and a close
// ends two bytes into the four-byte length field, hence "unexpected EOF", while a close before any
// status byte gives plain "EOF".
TEST(ServerVersionTest, OnlyAServersReplyCounts) {
  struct Case {
    testsupport::Script reply;
    int version;        // when the reply is a server's
    const char* error;  // else the start of the error
  } cases[] = {
      {{Step::send(testsupport::okay("0029"))}, 41, nullptr},
      {{Step::send("OKAY"), Step::pauseFor(milliseconds(20)), Step::send("0004001F")}, 31, nullptr},
      {{Step::send(testsupport::fail("unknown host service"))}, 0, "not an adb server: status \"FAIL\""},
      {{Step::send("HTTP/1.1 400 Bad Request\r\n\r\n")}, 0, "not an adb server: status \"HTTP\""},
      {{Step::send("OKAY0000")}, 0, "not an adb server: version block of 0 bytes"},
      {{Step::send("OKAYffff")}, 0, "not an adb server: version block of 65535 bytes"},
      {{Step::send("OKAY0004zz29")}, 0, "not an adb server: version \"zz29\""},
      {{Step::send("OKAYxyzw")}, 0, "parsing length field \"xyzw\""},
      {{Step::send("OKAY00"), Step::close()}, 0, "unexpected EOF"},
      {{Step::close()}, 0, "EOF"},
      {{Step::stall()}, 0, "no complete reply within"},
  };
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  for (const Case& c : cases) {
    server.pushScript(c.reply);
    // Only the silent server waits out its deadline, and no longer than
    // several times it; the others have one no loaded machine reaches.
    const bool silent = c.reply.front().kind == Step::Kind::Stall;
    const auto start = steady_clock::now();
    const auto deadline = start + (silent ? milliseconds(300) : milliseconds(10000));
    base::Result<int> v = ServerVersion("127.0.0.1", server.port(), deadline);
    if (silent) {
      EXPECT_LT(std::chrono::duration_cast<milliseconds>(steady_clock::now() - start).count(), 4 * 300);
    }
    if (c.error) {
      // Compared as a prefix, since some messages go on with details that vary, such as the time
      // left in "no complete reply within".
      EXPECT_EQ(v.err.message().rfind(c.error, 0), 0u) << v.err.message();
    } else {
      EXPECT_FALSE(v.err) << v.err.message();
      EXPECT_EQ(v.value, c.version);
    }
  }
  // One request a case, also where the server closes or stays silent: a failed reply is not
  // retried.
  EXPECT_EQ(server.requests(), std::vector<std::string>(std::size(cases), "host:version"));
}

TEST(ServerVersionTest, NothingListening) {
  auto reserved = base::tcpReserve("127.0.0.1");
  ASSERT_TRUE(reserved.ok()) << reserved.err.message();
  base::Result<int> v = ServerVersion("127.0.0.1", reserved.value.port(), steady_clock::now() + milliseconds(10000));
  // ServerVersion puts this prefix on connect failures, so the call ended before a request was
  // sent.
  EXPECT_EQ(v.err.message().rfind("adb transport: ", 0), 0u) << v.err.message();
}

}  // namespace
}  // namespace gadbplusm
