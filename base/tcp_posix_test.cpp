// The POSIX side of the TCP seam: a reset from the peer. Wine closes a
// socket in order even with data unread, so the Windows build cannot show
// it; Windows, like Linux, resets such a connection.
#include <gtest/gtest.h>

#include "base/tcp.h"

namespace base {
namespace {

using std::chrono::milliseconds;

TEST(TcpPosixTest, APeerThatClosesWithARequestUnreadResetsTheConnection) {
  auto listener = tcpListen("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok()) << listener.err.message();
  auto client = tcpConnect("127.0.0.1", listener.value.port(), milliseconds(5000));
  ASSERT_TRUE(client.ok()) << client.err.message();
  auto server = listener.value.accept();
  ASSERT_TRUE(server.ok()) << server.err.message();
  ASSERT_TRUE(client.value.write("000chost:version", 16).ok());
  char buf[4];
  server.value.setReadTimeout(milliseconds(5000));
  ASSERT_TRUE(server.value.read(buf, 1).ok());
  ASSERT_TRUE(server.value.close().ok());
  client.value.setReadTimeout(milliseconds(5000));
  auto reset = client.value.read(buf, sizeof buf);
  ASSERT_FALSE(reset.ok()) << "read " << reset.value << " bytes, expected a reset";
  EXPECT_TRUE(isRefusedOrResetError(reset.err)) << reset.err.message();
  EXPECT_FALSE(isTimeoutError(reset.err)) << reset.err.message();
}

}  // namespace
}  // namespace base
