/*
 * Turns the text that tasklist and netstat print into one port for each running adb process, and
 * ends other guard processes in console mode. The parsers skip a row they cannot use, so one odd
 * line does not spoil the rest, while a failed scan tool is passed on as an error.
 * FindADBProcessesFast ties them together: it lists the processes, drops remembered ports of those
 * that are gone, collects listeners and command lines, and only then lets serverPortsOf choose.
 * The remembered ports carry over from one scan to the next.
 */
#include "guard/discovery.h"

#include <algorithm>
#include <chrono>
#include <climits>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/process_command_line.h"
#include "base/text.h"
#include "guard/guard_log.h"
#include "guard/server_command_line.h"
#include "guard/server_port.h"

namespace guard {

namespace {

// A tool that hangs (a stuck WMI query behind tasklist, say) must not stop
// the guard for good: past this it is killed and counts as failed.
constexpr std::chrono::milliseconds kToolTimeLimit(30000);

// Holds \r as well, so a line that ends in \r\n and was split at \n loses the rest of its break
// when trimmed.
constexpr std::string_view kSpace = " \t\r\n\v\f";

// The result points into the caller's text, which must outlive it; blanks alone give an empty
// view.
std::string_view trimSpace(std::string_view s) {
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) return {};
  size_t e = s.find_last_not_of(kSpace);
  return s.substr(b, e - b + 1);
}

// Strips every quote at either end, not one matching pair.
std::string_view trimQuotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

// A run of blanks is one separator, since netstat pads its columns: "  TCP    a   7" gives TCP, a
// and 7.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t pos = 0;
  while ((pos = s.find_first_not_of(kSpace, pos)) != std::string_view::npos) {
    size_t end = s.find_first_of(kSpace, pos);
    if (end == std::string_view::npos) end = s.size();
    out.push_back(s.substr(pos, end - pos));
    pos = end;
  }
  return out;
}

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Every tool started here goes through this function, so each one gets the time limit.
base::Result<base::ProcessResult> runTool(std::vector<std::string> argv, bool hidden, base::OutputMode output,
                                          const std::atomic<bool>* cancel = nullptr) {
  base::ProcessOptions opts;
  opts.argv = std::move(argv);
  opts.hideWindow = hidden;
  opts.output = output;
  opts.timeLimit = kToolTimeLimit;
  opts.cancel = cancel;
  return base::runProcess(opts);
}

}  // namespace

// An empty list means the process has no loopback listener, so a failed run must come back as an
// error instead.
base::Result<std::vector<int>> loopbackListenersOf(int pid, const std::atomic<bool>* cancel) {
  auto netstat = runTool({"netstat", "-ano"}, true, base::OutputMode::Capture, cancel);
  if (!netstat.ok()) return {{}, netstat.err};
  return {parseListeningPorts(netstat.value.output, pid), {}};
}

// *value is written only on success; after bad text it still holds what the caller put there.
bool parseDecimal(std::string_view text, int* value) {
  size_t i = 0;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  if (i == text.size()) return false;
  long long v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    v = v * 10 + (text[i] - '0');
    // The limit is one above INT_MAX so that the digits of -2147483648 get through. Checking after
    // each digit also keeps v from overflowing, however long the text is.
    if (v > static_cast<long long>(INT_MAX) + 1) return false;
  }
  if (negative) v = -v;
  // Turns down 2147483648 without a minus sign, which the loop let pass.
  if (v > INT_MAX || v < INT_MIN) return false;
  *value = static_cast<int>(v);
  return true;
}

std::vector<ADBProcessInfo> parseTasklistRows(std::string_view output) {
  std::vector<ADBProcessInfo> rows;
  for (std::string_view line : base::splitAll(trimSpace(output), '\n')) {
    line = trimSpace(line);
    if (line.empty()) continue;
    // Commas inside quotes split too, so "8,532 K" becomes two pieces. That does no harm, as only
    // the first two columns are read and the memory column comes after them.
    std::vector<std::string_view> cols = base::splitAll(line, ',');
    // Also drops tasklist's "INFO: No tasks are running" line, which has no comma.
    if (cols.size() < 2) continue;
    ADBProcessInfo info;
    info.Name = std::string(trimQuotes(cols[0]));
    if (!parseDecimal(trimQuotes(cols[1]), &info.PID)) continue;
    rows.push_back(std::move(info));
  }
  return rows;
}

std::vector<int> parseListeningPorts(std::string_view netstatOutput, int pid) {
  const std::string pidText = std::to_string(pid);
  std::vector<int> ports;
  for (std::string_view line : base::splitAll(netstatOutput, '\n')) {
    // A quick filter only: the address may also stand in the foreign column, so the local column
    // is checked again below.
    if (!contains(line, "127.0.0.1:")) continue;
    std::vector<std::string_view> cols = fields(line);
    // The owning PID is the last column; compare it whole, so that looking
    // for 12 does not pick up a port of process 512.
    if (cols.size() < 2 || cols.back() != pidText) continue;
    // netstat prints the state word in the display language ("ABHÖREN",
    // "ÉCOUTE"); a TCP listener also shows the foreign address 0.0.0.0:0.
    bool listening = contains(line, "LISTENING") ||
                     (cols.size() >= 3 && cols[0] == "TCP" && cols[2] == "0.0.0.0:0");
    if (!listening) continue;
    std::string_view local = cols[1];
    constexpr std::string_view kLoopback = "127.0.0.1:";
    if (local.size() < 10 || local.substr(0, kLoopback.size()) != kLoopback) continue;
    int port = 0;
    if (!parseDecimal(local.substr(kLoopback.size()), &port)) continue;
    // A search through the list rather than a sort or a set, because callers get the ports in
    // netstat's order.
    if (std::find(ports.begin(), ports.end(), port) == ports.end()) ports.push_back(port);
  }
  return ports;
}

std::vector<int> parseGuardPids(std::string_view output, int ownPid) {
  std::vector<int> pids;
  for (std::string_view line : base::splitAll(output, '\n')) {
    // Drops the header row and the information line, neither of which names the program.
    if (!contains(line, "pmguard.exe") || !contains(line, ".exe")) continue;
    std::vector<std::string_view> cols = base::splitAll(line, ',');
    if (cols.size() < 2) continue;
    int pid = 0;
    // Leaving out the caller's own PID keeps the guard from ending itself.
    if (!parseDecimal(trimQuotes(cols[1]), &pid) || pid == ownPid) continue;
    pids.push_back(pid);
  }
  return pids;
}

}  // namespace guard

base::Result<std::vector<ADBProcessInfo>> FindADBProcessesFast(guard::Discovery kind, const std::atomic<bool>* cancel) {
  auto start = std::chrono::steady_clock::now();
  auto listing = guard::runTool({"tasklist", "/FI", "IMAGENAME eq adb.exe", "/FO", "CSV", "/NH"}, true,
                                base::OutputMode::Capture, cancel);
  // Returns before any remembered port is dropped, so a failed tasklist does not wipe what earlier
  // scans learned.
  if (!listing.ok()) return {{}, listing.err};
  std::vector<ADBProcessInfo> processes = guard::parseTasklistRows(listing.value.output);
  std::vector<int> pids;
  for (const ADBProcessInfo& p : processes) pids.push_back(p.PID);
  guard::forgetServerPortsExcept(pids);
  // The listeners of every process first, so that those to be asked are
  // asked together.
  std::vector<guard::AdbListeners> listed;
  std::vector<ADBProcessInfo*> listedFor;
  for (ADBProcessInfo& p : processes) {
    base::Result<std::vector<int>> ports = guard::loopbackListenersOf(p.PID, cancel);
    // Cancelling gives up the whole scan; any other netstat failure costs only this process its
    // fresh listing.
    if (ports.err.is(base::processCancelled())) return {{}, ports.err};
    // Read after netstat: a process that replaced the listed one in
    // between is taken for a new one, never the other way round.
    base::ProcessCommandLine commandLine = base::processCommandLine(p.PID);
    if (!ports.ok()) {
      // The start time goes along with the PID because the system hands out PIDs again after a
      // process ends.
      p.Port = guard::knownServerPort(p.PID, commandLine.started);
      continue;
    }
    std::optional<int> told;
    if (commandLine.arguments) told = guard::serverPortNamed(*commandLine.arguments);
    listed.push_back({p.PID, std::move(ports.value), commandLine.started, told});
    // The pointer stays valid because processes neither grows nor shrinks until the ports are
    // written back.
    listedFor.push_back(&p);
  }
  // Entry i of the answer belongs to entry i of listed, and so to listedFor[i]. Processes that
  // netstat failed for are in neither list and keep the port set above.
  std::vector<int> serverPorts = guard::serverPortsOf(listed, kind);
  for (size_t i = 0; i < listedFor.size(); ++i) listedFor[i]->Port = serverPorts[i];
  logPrint(base::format("快速进程扫描耗时: %v", std::chrono::steady_clock::now() - start));
  return {std::move(processes), {}};
}

void closeExistingProcesses() {
  int ownPid = base::currentProcessId();
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // Without /NH the output starts with a header row, which parseGuardPids passes over.
  auto listing = guard::runTool({"tasklist", "/FI", base::format("IMAGENAME eq %s", "pmguard.exe"), "/FO", "CSV"},
                                false, base::OutputMode::CaptureMerged);
  if (!listing.ok()) {
    logPrint(base::format("查找进程时出错: %v", listing.err));
    return;
  }
  int ended = 0;
  for (int pid : guard::parseGuardPids(listing.value.output, ownPid)) {
    logPrint(base::format("发现同名进程 PID: %d，正在关闭...", pid));
    auto kill = guard::runTool({"taskkill", "/PID", std::to_string(pid), "/F"}, false, base::OutputMode::Null);
    // A process that could not be ended is logged and the loop goes on to the next.
    if (!kill.ok()) {
      logPrint(base::format("关闭进程 %d 失败: %v", pid, kill.err));
    } else {
      logPrint(base::format("✓ 成功关闭进程 %d", pid));
      ++ended;
    }
  }
  // The extra second is spent only when a process was ended.
  if (ended > 0) {
    logPrint(base::format("共关闭了 %d 个同名进程", ended));
    std::this_thread::sleep_for(std::chrono::seconds(1));
  }
}
