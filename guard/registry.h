// The registry of adb clients: one client per known local adb server, keyed
// by the server's port, rebuilt from discovery every 10 seconds and at the
// start of every disconnect pass.
#pragma once

#include <atomic>
#include <functional>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "guard/discovery.h"
#include "guard/gadbplusm/client.h"
#include "guard/ticker.h"

// Port -> client. Writers take clientMutex exclusively, readers shared.
extern std::unordered_map<int, gadbplusm::Client> adbClients;
extern std::shared_mutex clientMutex;

// The refresh task's timer. Written once at start-up while the signal
// watcher may already be waiting to stop it, hence atomic.
extern std::atomic<guard::Ticker*> adbProcessTicker;

// Builds the registry at start-up; an error only when no adb process was
// listed and not even the default server on port 5037 could be registered.
// adb processes whose servers are not known yet leave it empty.
base::Error initAdbClient();

// Creates adbProcessTicker and starts the refresh task.
void startADBProcessMonitor();

// Brings the registry in line with a discovery result: new servers first,
// then the servers that have gone (never the entry under 5037).
void updateADBClients(const std::vector<ADBProcessInfo>& adbProcesses);

namespace guard {

inline constexpr std::chrono::milliseconds kRefreshPeriod(10000);

// A discovery (FindADBProcessesFast): the adb processes, or why they could
// not be listed. It ends its tools early when `cancel` turns true.
using Discover = std::function<base::Result<std::vector<ADBProcessInfo>>(const std::atomic<bool>* cancel)>;

// The refresh loop: one discoverAndRegister per tick until the ticker
// stops, with the line "定时检测到 %d 个ADB进程".
void runRegistryRefresh(Ticker& ticker, const Discover& discover);

// Runs `discover`, logs `countLine` with the number of processes found, and
// brings the registry in line with them; when the processes could not be
// listed, logs why and keeps the registry as it is.
//
// One at a time, so that none learns from, or registers, a tasklist or
// netstat listing older than what another has learnt and registered
// already (a process started between the two listings would be forgotten,
// and its forwards asked again). A disconnect pass goes first: a refresh
// does not begin while a pass waits, and a refresh that is running its
// tools when a pass comes has them ended and registers nothing, so that the
// pass waits for no tool of the refresh (one may hang for up to 30
// seconds), only for a refresh that is already asking listeners.
void discoverAndRegister(const Discover& discover, std::string_view countLine, Discovery who);

// Calls `visit` for each registry entry, holding the shared lock only while
// taking the next entry, never while `visit` runs. Entries removed before
// they are reached are not visited.
void forEachAdbClient(const std::function<void(int port, const gadbplusm::Client&)>& visit);

// The number of entries, read under the shared lock.
size_t adbClientCount();

}  // namespace guard
