// Stands in for a running adb server process (adb.exe) where the real one
// cannot run: under Wine, where Debian's adb is a Linux process whose
// command line no Windows program can read. It is started as adb's own
// client starts a server ("adb -L tcp:<port> fork-server server
// --reply-fd <n>", or "adb -P <port> ..."), or by hand ("adb nodaemon
// server", the port then from ANDROID_ADB_SERVER_PORT, else 5037), and
// really listens: on the server's port, answering the host protocol from a
// device table (testing/fake_adb_server.h), and on a port for each forward,
// where it takes a request in and never answers, as a phone's service that
// waits for its own client does. It runs until it is killed.
//
// Environment:
//   STANDIN_ADB_FORWARDS        the forwards' ports, comma separated
//   STANDIN_ADB_DEVICES         serials of devices online, comma separated
//   STANDIN_ADB_VERSION_DELAY_MS  "host:version" is answered after this
//   STANDIN_ADB_LOG             a file it appends a line to for its start
//                               ("pid <its process id>"), once it listens
//                               ("listening"), and for every connection
//                               and request on any of its ports
//                               ("<port> connect", "<port> <request>")
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/append_file.h"
#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"
#include "testing/fake_adb_server.h"

namespace {

std::vector<std::string> commaList(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find(',', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// The port the command line names, as the forms above give it; 0 for none.
int portNamed(const std::vector<std::string>& args) {
  for (size_t i = 1; i + 1 < args.size(); ++i) {
    if (args[i] == "-P") return std::atoi(args[i + 1].c_str());
    if (args[i] == "-L" && args[i + 1].rfind("tcp:", 0) == 0) {
      const std::string& socket = args[i + 1];
      return std::atoi(socket.substr(socket.rfind(':') + 1).c_str());
    }
  }
  return 0;
}

}  // namespace

int main() {
  const std::vector<std::string> args = base::processArguments();
  bool server = false;
  for (const std::string& a : args) server = server || a == "server";
  if (!server) return 2;
  int port = portNamed(args);
  if (port == 0) port = std::atoi(base::getEnv("ANDROID_ADB_SERVER_PORT").c_str());
  if (port == 0) port = 5037;

  std::unique_ptr<base::AppendFile> log;
  if (!base::getEnv("STANDIN_ADB_LOG").empty()) {
    auto opened = base::AppendFile::open(base::getEnv("STANDIN_ADB_LOG"));
    if (!opened.ok()) return 3;
    log = std::move(opened.value);
  }
  auto note = [&](const std::string& line) {
    if (log) (void)log->write(line + "\n");
  };
  note(base::format("pid %d", base::currentProcessId()));

  auto observed = [&](int at) {
    return [&note, at](const std::string& event) { note(base::format("%d %s", at, event)); };
  };
  std::vector<std::unique_ptr<testsupport::FakeAdbServer>> forwards;
  for (const std::string& p : commaList(base::getEnv("STANDIN_ADB_FORWARDS"))) {
    forwards.push_back(std::make_unique<testsupport::FakeAdbServer>());
    forwards.back()->setDefaultScript({testsupport::Step::stall()});
    forwards.back()->setObserver(observed(std::atoi(p.c_str())));
    if (forwards.back()->start(std::atoi(p.c_str()))) return 4;
  }
  testsupport::FakeAdbServer adb;
  std::vector<testsupport::FakeDevice> devices;
  for (const std::string& serial : commaList(base::getEnv("STANDIN_ADB_DEVICES")))
    devices.push_back({serial, "device"});
  adb.setDevices(devices);
  if (const int delay = std::atoi(base::getEnv("STANDIN_ADB_VERSION_DELAY_MS").c_str()); delay > 0)
    adb.delayAnswers("host:version", std::chrono::milliseconds(delay));
  adb.setObserver(observed(port));
  if (adb.start(port)) return 5;
  note("listening");
  for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}
