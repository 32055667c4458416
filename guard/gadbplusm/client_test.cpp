/*
 * Runs the client against a fake adb server on the loopback address and checks both the requests
 * it sends and what it makes of the replies. Most tests queue a scripted reply, make one call and
 * then look at the result or the recorded requests; the last one uses the fake server's device
 * table instead. Failures are tried in two forms, a server that refuses and a port where nobody
 * answers, because they give different error texts.
 */
#include "guard/gadbplusm/client.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "guard/gadbplusm/gadbplusmd.h"
#include "testing/fake_adb_server.h"
#include "testing/log_capture.h"

namespace gadbplusm {
namespace {

using testsupport::FakeAdbServer;
using testsupport::FakeDevice;
using testsupport::okay;
using testsupport::Step;

// A port where nothing listens, held for the test's lifetime so that no
// server of a test running beside it can take it.
base::TcpListener closedPort() {
  auto reserved = base::tcpReserve("127.0.0.1");
  EXPECT_TRUE(reserved.ok()) << reserved.err.message();
  return std::move(reserved.value);
}

// Waiting for the connection first matters: otherwise the empty request list could just mean that
// the server had not seen the client yet.
TEST(NewClientTest, TestConnectionSendsNothing) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  base::Result<Client> c = NewClientWith("127.0.0.1", server.port());
  ASSERT_TRUE(c.ok()) << c.err.message();
  EXPECT_EQ(c.value.host, "127.0.0.1");
  EXPECT_EQ(c.value.port, server.port());
  ASSERT_TRUE(server.waitForConnections(1));
  EXPECT_TRUE(server.requests().empty());
}

// The client must come back empty, with port 0, and not with the address that failed.
TEST(NewClientTest, UnreachableServerGivesEmptyClientAndTransportError) {
  base::TcpListener gone = closedPort();
  base::Result<Client> c = NewClientWith("127.0.0.1", gone.port());
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.value.host, "");
  EXPECT_EQ(c.value.port, 0);
  EXPECT_EQ(c.err.message().rfind("adb transport: ", 0), 0u) << c.err.message();
}

// Port 5037 is shared with every other test that plays the default server.
TEST(NewClientTest, DefaultsToPort5037) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start(5037)) << "port 5037 is taken: run the tests in a network namespace of their own (scripts/private_net.sh)";
  // Both ways of making a client without a port must end at the same address.
  for (base::Result<Client> c : {NewClientWith("127.0.0.1"), NewClient()}) {
    ASSERT_TRUE(c.ok()) << c.err.message();
    EXPECT_EQ(c.value.host, "127.0.0.1");
    EXPECT_EQ(c.value.port, 5037);
  }
}

// Builds the client directly rather than with NewClientWith, so no test connection reaches the
// server and each call meets the script queued for it.
class DeviceListTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.start());
    client_ = Client{"127.0.0.1", server_.port()};
  }
  // Queues the reply before the call that will fetch it. Besides returning the serials it checks
  // that each device names the server that listed it and has no attributes.
  std::vector<std::string> serialsFor(const std::string& reply) {
    server_.pushScript({Step::send(okay(reply))});
    base::Result<std::vector<Device>> r = client_.DeviceList();
    EXPECT_TRUE(r.ok()) << r.err.message();
    std::vector<std::string> out;
    for (const Device& d : r.value) {
      EXPECT_EQ(d.adbClient.host, client_.host);
      EXPECT_EQ(d.adbClient.port, client_.port);
      EXPECT_TRUE(d.attrs.empty());
      out.push_back(d.Serial());
    }
    return out;
  }
  FakeAdbServer server_;
  Client client_;
};

TEST_F(DeviceListTest, ParsesLinesAsTheServerSendsThem) {
  using V = std::vector<std::string>;
  struct Case {
    std::string reply;
    V want;
  };
  // Only the exact second word "device" counts, so "offline", "unauthorized" and "Device" are left
  // out, and further words such as "product:x" do not matter. Other cases cover \r\n, blank lines,
  // a missing last break and Unicode spaces between and after the words.
  const std::vector<Case> cases = {
      {"1.2.3.4:5555\tdevice\n5.6.7.8:5555\toffline\n", V{"1.2.3.4:5555"}},
      {"a\tdevice\r\nb device\r\n", V{"a", "b"}},
      {"", V{}},
      {"\n\n  \r\n", V{}},
      {"lonely\nc\tdevice\n", V{"c"}},
      {"d device product:x model:y\n", V{"d"}},
      {"  e \t  device  \n", V{"e"}},
      {"f\tDevice\ng\tunauthorized\n", V{}},
      {"h device", V{"h"}},
      {"i\xc2\xa0" "device\xe3\x80\x80\n", V{"i"}},
      {"j\tdevice\nj2\tdevice\nj3\tdevice\n", V{"j", "j2", "j3"}},
  };
  for (const Case& c : cases) EXPECT_EQ(serialsFor(c.reply), c.want) << c.reply;
  // One plain request for each case, with nothing sent in between.
  EXPECT_EQ(server_.requests(), std::vector<std::string>(cases.size(), "host:devices"));
}

TEST_F(DeviceListTest, OneWordLinesAreTracedWhenSwitchedOn) {
  std::vector<std::string> lines;
  {
    testsupport::LogCapture log;
    // The flag is global, so it is switched off again below before other tests run.
    debugFlag = true;
    EXPECT_EQ(serialsFor(" lonely \r\nc\tdevice\n"), std::vector<std::string>{"c"});
    debugFlag = false;
    // Keeps only the parse messages, as other debug lines may be written during the call. The
    // expected text shows the line already trimmed: " lonely \r" is traced as "lonely".
    for (const std::string& line : log.written())
      if (line.find("can't parse") != std::string::npos) lines.push_back(line);
  }
  EXPECT_EQ(lines, std::vector<std::string>{"[DEBUG] [gadbplus] can't parse: lonely\n"});
}

// DeviceList adds no wording of its own, so callers can tell a refused command from a failed
// connection by the start of the message.
TEST_F(DeviceListTest, ErrorsPassUnchanged) {
  server_.pushScript({Step::send(testsupport::fail("protocol fault"))});
  base::Result<std::vector<Device>> r = client_.DeviceList();
  EXPECT_EQ(r.err.message(), "command failed: protocol fault");
  EXPECT_TRUE(r.value.empty());

  base::TcpListener closed = closedPort();
  Client gone{"127.0.0.1", closed.port()};
  r = gone.DeviceList();
  EXPECT_EQ(r.err.message().rfind("adb transport: ", 0), 0u) << r.err.message();
}

// The match is exact: "Device" with a capital is as unknown as "unauthorized", and only empty text
// stands for "disconnected".
TEST(DeviceStateTest, ConversionTable) {
  EXPECT_EQ(deviceStateConv("device"), "online");
  EXPECT_EQ(deviceStateConv("offline"), "offline");
  EXPECT_EQ(deviceStateConv(""), "disconnected");
  EXPECT_EQ(deviceStateConv("unauthorized"), "UNKNOWN");
  EXPECT_EQ(deviceStateConv("Device"), "UNKNOWN");
}

TEST(DeviceStateTest, StateAsksTheListingServer) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  Client client{"127.0.0.1", server.port()};
  Device dev{client, "1.2.3.4:5555", {}};
  struct Case {
    std::string reply;
    DeviceState want;
    std::string wantErr;
  };
  // A refused request gives both a value and an error: the state reads "disconnected" while the
  // message is kept. An empty reply gives the same state with no error, so the two differ only in
  // the error.
  const std::vector<Case> cases = {
      {okay("device"), "online", ""},
      {okay("offline"), "offline", ""},
      {okay("recovery"), "UNKNOWN", ""},
      {okay(""), "disconnected", ""},
      {testsupport::fail("device '1.2.3.4:5555' not found"), "disconnected",
       "command failed: device '1.2.3.4:5555' not found"},
  };
  for (const Case& c : cases) {
    server.pushScript({Step::send(c.reply)});
    base::Result<DeviceState> r = dev.State();
    EXPECT_EQ(r.value, c.want) << c.reply;
    EXPECT_EQ(r.err.message(), c.wantErr) << c.reply;
  }
  EXPECT_EQ(server.requests().front(), "host-serial:1.2.3.4:5555:get-state");

  // With no server to ask, the state is again "disconnected" beside the transport error.
  base::TcpListener closed = closedPort();
  Device orphan{Client{"127.0.0.1", closed.port()}, "x", {}};
  base::Result<DeviceState> r = orphan.State();
  EXPECT_EQ(r.value, "disconnected");
  EXPECT_EQ(r.err.message().rfind("adb transport: ", 0), 0u) << r.err.message();
}

TEST(DisconnectTest, RequestTextAndReplyCheck) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  Client client{"127.0.0.1", server.port()};
  struct Case {
    std::optional<int> port;
    std::string reply;
    std::string wantRequest;
    std::string wantErr;
  };
  // Without a port the request ends after the address, with no colon. "disconnectedXYZ" passes
  // because only the beginning is compared, while "Disconnected" fails on its capital. The last
  // two cases carry the same complaint, once as a reply and once as a failed status, and the
  // prefix of the error tells them apart.
  const std::vector<Case> cases = {
      {5555, okay("disconnected 1.2.3.4:5555"), "host:disconnect:1.2.3.4:5555", ""},
      {std::nullopt, okay("disconnected 1.2.3.4"), "host:disconnect:1.2.3.4", ""},
      {40001, okay("disconnected"), "host:disconnect:1.2.3.4:40001", ""},
      {5555, okay("disconnectedXYZ"), "host:disconnect:1.2.3.4:5555", ""},
      {5555, okay("Disconnected 1.2.3.4:5555"), "host:disconnect:1.2.3.4:5555",
       "adb disconnect: Disconnected 1.2.3.4:5555"},
      {5555, okay("no such device '1.2.3.4:5555'"), "host:disconnect:1.2.3.4:5555",
       "adb disconnect: no such device '1.2.3.4:5555'"},
      {5555, testsupport::fail("no such device '1.2.3.4:5555'"), "host:disconnect:1.2.3.4:5555",
       "command failed: no such device '1.2.3.4:5555'"},
  };
  for (const Case& c : cases) {
    server.pushScript({Step::send(c.reply)});
    base::Error err = client.Disconnect("1.2.3.4", c.port);
    EXPECT_EQ(err.message(), c.wantErr) << c.wantRequest;
    // The list of requests grows over the loop, so the newest one belongs to this case.
    EXPECT_EQ(server.requests().back(), c.wantRequest);
  }
}

// The fake server's device table behaves like a real server across calls.
TEST(ClientTest, ListStateDisconnectAgainstDeviceTable) {
  FakeAdbServer server;
  ASSERT_FALSE(server.start());
  server.setDevices({{"8.8.4.4:5555", "device"}, {"emulator-5554", "offline"}});
  base::Result<Client> c = NewClientWith("127.0.0.1", server.port());
  ASSERT_TRUE(c.ok()) << c.err.message();

  base::Result<std::vector<Device>> list = c.value.DeviceList();
  ASSERT_TRUE(list.ok()) << list.err.message();
  // The offline emulator is in the table but not in the result.
  ASSERT_EQ(list.value.size(), 1u);
  EXPECT_EQ(list.value[0].State().value, "online");

  // An Error counts as true when it holds a failure, so false here means success.
  EXPECT_FALSE(c.value.Disconnect("8.8.4.4", 5555));
  list = c.value.DeviceList();
  EXPECT_TRUE(list.ok());
  EXPECT_TRUE(list.value.empty());
  // The first call took the device out of the table, so repeating it is refused by status and does
  // not quietly succeed.
  EXPECT_EQ(c.value.Disconnect("8.8.4.4", 5555).message(),
            "command failed: no such device '8.8.4.4:5555'");
}

}  // namespace
}  // namespace gadbplusm
