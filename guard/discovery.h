// Finding the local adb servers with the system's tools: "tasklist" lists
// the adb.exe processes, "netstat -ano" tells each one's loopback listeners,
// and server_port.h which of them is its server, from the process's command
// line where it names one. Also the console-mode cleanup of other guard
// processes ("tasklist", "taskkill").
#pragma once

#include <atomic>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "guard/server_port.h"

// One running adb process.
struct ADBProcessInfo {
  int PID = 0;
  int Port = 0;      // its listening port on 127.0.0.1, 0 when none was found
  std::string Name;  // image name as tasklist printed it, quotes removed
};

namespace guard {

// The rows of `tasklist /FO CSV /NH` output, in order, with Port 0.
std::vector<ADBProcessInfo> parseTasklistRows(std::string_view output);

// The 127.0.0.1 ports that `netstat -ano` output shows process `pid`
// listening on, in the output's order, each once.
std::vector<int> parseListeningPorts(std::string_view netstatOutput, int pid);

// The 127.0.0.1 listeners of process `pid` in netstat order, from a run of
// "netstat -ano"; the error of the run when netstat fails or is cancelled.
base::Result<std::vector<int>> loopbackListenersOf(int pid, const std::atomic<bool>* cancel = nullptr);

// The PIDs of the pmguard.exe rows of `tasklist /FO CSV` output, except
// `ownPid`, in order.
std::vector<int> parseGuardPids(std::string_view output, int ownPid);

// A decimal integer with an optional sign and nothing else; false when the
// text is not one or does not fit.
bool parseDecimal(std::string_view text, int* value);

}  // namespace guard

// The adb processes in tasklist order, each with its port (0 when none),
// or the error of a tasklist that could not list them: a failed tool is no
// sign that the processes have gone. A process whose listeners netstat
// could not list keeps the port known of it. A disconnect pass discovers
// with Discovery::Pass (server_port.h). When `cancel` turns true while a
// tool runs, the tool is ended and the error is base::processCancelled().
base::Result<std::vector<ADBProcessInfo>> FindADBProcessesFast(guard::Discovery kind = guard::Discovery::Background,
                                                               const std::atomic<bool>* cancel = nullptr);

// Ends every other process named pmguard.exe (console mode only).
void closeExistingProcesses();
