/*
 * Carries out requests to an adb server and reads its text replies. DeviceList and Disconnect
 * build a command and hand it to executeCommand, which sends it, checks the status and reads the
 * reply, stopping at the first error. The splitting helpers return views into the reply, so the
 * reply must stay alive while they are used.
 */
#include "guard/gadbplusm/client.h"

#include <string_view>

#include "base/format.h"
#include "guard/gadbplusm/gadbplusmd.h"

namespace gadbplusm {

namespace {

// White space as the device list is trimmed and split at: ASCII blanks and
// the Unicode space characters (encoded in UTF-8).
size_t whiteSpaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto rest = s.substr(i);
  static constexpr std::string_view kMultiByte[] = {
      "\xc2\x85", "\xc2\xa0", "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81", "\xe2\x80\x82",
      "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86", "\xe2\x80\x87",
      "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8", "\xe2\x80\xa9",
      "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80"};
  // Returns the length in bytes, so that the caller steps over the whole character and not just
  // its first byte.
  for (std::string_view ws : kMultiByte) {
    if (rest.substr(0, ws.size()) == ws) return ws.size();
  }
  return 0;
}

// Splits at runs of white space; leading and trailing white space give no
// empty fields.
std::vector<std::string_view> fields(std::string_view line) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < line.size()) {
    size_t w = whiteSpaceAt(line, i);
    if (w > 0) {
      i += w;
      continue;
    }
    // Moving on byte by byte is enough for UTF-8: every multi-byte space in the table begins with
    // a lead byte, so none can match in the middle of another character.
    size_t start = i;
    while (i < line.size() && whiteSpaceAt(line, i) == 0) ++i;
    out.push_back(line.substr(start, i - start));
  }
  return out;
}

// Spans from the start of the first field to the end of the last, which leaves the white space
// between them as it was: " a \t b " gives "a \t b".
std::string_view trim(std::string_view line) {
  std::vector<std::string_view> f = fields(line);
  if (f.empty()) return {};
  const char* begin = f.front().data();
  const char* end = f.back().data() + f.back().size();
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

}  // namespace

base::Result<transport> Client::createTransport() const {
  return newTransport(base::format("%s:%d", host, port));
}

base::Result<std::string> Client::executeCommand(const std::string& command,
                                                 bool onlyVerifyResponse) const {
  base::Result<transport> tp = createTransport();
  if (tp.err) return {"", tp.err};
  // The transport's connection closes when tp goes out of scope, on every
  // way out of this function.
  transport& t = tp.value;
  if (base::Error err = t.Send(command)) return {"", err};
  // The status comes before the reply block on the connection, so it has to be read first. A
  // refused command ends here with the server's message as the error.
  if (base::Error err = t.VerifyResponse()) return {"", err};
  if (onlyVerifyResponse) return {"", {}};
  base::Result<std::string> reply = t.UnpackString();
  if (reply.err) return {"", reply.err};
  return reply;
}

base::Result<Client> NewClientWith(const std::string& host, std::optional<int> port) {
  Client c{host, port.value_or(kDefaultAdbPort)};
  base::Result<transport> tp = c.createTransport();
  if (tp.err) return {Client{}, tp.err};
  (void)tp.value.Close();  // the connection only tested that the server answers
  return {c, {}};
}

base::Result<Client> NewClient() { return NewClientWith("127.0.0.1"); }

base::Result<std::vector<Device>> Client::DeviceList() const {
  base::Result<std::string> reply = executeCommand("host:devices");
  if (reply.err) return {{}, reply.err};
  std::vector<Device> devices;
  std::string_view rest = reply.value;
  for (;;) {
    size_t nl = rest.find('\n');
    // Without a further line break nl is npos and substr takes all the rest, so a last line such
    // as "h device" still counts.
    std::string_view line = trim(rest.substr(0, nl));
    if (!line.empty()) {
      std::vector<std::string_view> f = fields(line);
      if (f.size() < 2) {
        debugLog(base::format("can't parse: %s", line));
      } else if (f[1] == "device") {
        // The device is given this client, so its own requests go to the server that listed it.
        devices.push_back(Device{*this, std::string(f[0]), {}});
      }
    }
    // Must stand before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would never end.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return {std::move(devices), {}};
}

base::Error Client::Disconnect(const std::string& ip, std::optional<int> port) const {
  std::string command = port ? base::format("host:disconnect:%s:%d", ip, *port)
                             : base::format("host:disconnect:%s", ip);
  base::Result<std::string> reply = executeCommand(command);
  if (reply.err) return reply.err;
  // A good status is not enough, since the server can accept the request and still answer with a
  // complaint. The test is for a prefix and minds case.
  if (reply.value.rfind("disconnected", 0) == 0) return {};
  return base::Error::New(base::format("adb disconnect: %s", reply.value));
}

}  // namespace gadbplusm
