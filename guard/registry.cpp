#include "guard/registry.h"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "base/process.h"
#include "guard/guard_log.h"

std::unordered_map<int, gadbplusm::Client> adbClients;
std::shared_mutex clientMutex;
std::atomic<guard::Ticker*> adbProcessTicker{nullptr};

namespace {

constexpr const char* kLoopbackHost = "127.0.0.1";

// The line of a discovery whose processes could not be listed.
void logListingFailed(const base::Error& err) {
  logPrint(base::format("获取ADB进程列表失败: %v（保留已知的ADB客户端）", err));
}

}  // namespace

base::Error initAdbClient() {
  {
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients.clear();
  }
  base::Result<std::vector<ADBProcessInfo>> found = FindADBProcessesFast();
  if (found.ok()) {
    logPrint(base::format("检测到 %d 个ADB进程:", found.value.size()));
  } else {
    logListingFailed(found.err);
  }
  for (const ADBProcessInfo& p : found.value) {
    logPrint(base::format("ADB进程: PID=%d, Port=%d, Name=%s", p.PID, p.Port, p.Name));
    if (p.Port <= 0) continue;
    auto client = gadbplusm::NewClientWith(kLoopbackHost, p.Port);
    if (!client.ok()) {
      logPrint(base::format("创建端口 %d 的ADB客户端失败: %v", p.Port, client.err));
      continue;
    }
    {
      std::unique_lock<std::shared_mutex> lock(clientMutex);
      adbClients[p.Port] = client.value;
    }
    logPrint(base::format("✓ 端口 %d 的ADB客户端创建成功", p.Port));
  }
  if (guard::adbClientCount() == 0) {
    logPrint("未检测到ADB进程，创建默认客户端(端口5037)");
    auto client = gadbplusm::NewClient();
    base::Error err;
    if (!client.ok()) err = base::Error::Wrap("创建默认ADB客户端失败: ", client.err);
    // adb processes whose servers are not known yet (busy, or not up yet)
    // are no reason to end: the refresh and every pass look again.
    if (err && found.ok() && !found.value.empty()) {
      logPrint(err.message());
      return {};
    }
    if (err) return err;
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients[gadbplusm::kDefaultAdbPort] = client.value;
  }
  return {};
}

void updateADBClients(const std::vector<ADBProcessInfo>& adbProcesses) {
  std::unique_lock<std::shared_mutex> lock(clientMutex);
  std::unordered_set<int> currentPorts;
  for (const ADBProcessInfo& p : adbProcesses) {
    if (p.Port <= 0) continue;
    currentPorts.insert(p.Port);
    if (adbClients.count(p.Port)) continue;
    auto client = gadbplusm::NewClientWith(kLoopbackHost, p.Port);
    if (!client.ok()) {
      // The port stays in currentPorts, so nothing is removed for it and the
      // next refresh tries again.
      logPrint(base::format("创建端口 %d 的ADB客户端失败: %v", p.Port, client.err));
      continue;
    }
    adbClients[p.Port] = client.value;
    logPrint(base::format("✓ 新增端口 %d 的ADB客户端", p.Port));
  }
  for (auto it = adbClients.begin(); it != adbClients.end();) {
    int port = it->first;
    if (currentPorts.count(port) || port == gadbplusm::kDefaultAdbPort) {
      ++it;
      continue;
    }
    it = adbClients.erase(it);
    logPrint(base::format("移除端口 %d 的ADB客户端（进程已不存在）", port));
  }
}

void startADBProcessMonitor() {
  // Never freed: the refresh task and the signal watcher may use it until
  // the process ends.
  auto* ticker = new guard::Ticker(guard::kRefreshPeriod);
  adbProcessTicker.store(ticker);
  std::thread([ticker] {
    guard::runRegistryRefresh(*ticker, [](const std::atomic<bool>* cancel) {
      return FindADBProcessesFast(guard::Discovery::Background, cancel);
    });
  }).detach();
  logPrint("ADB进程监控定时器已启动（每10秒检测一次）");
}

namespace guard {

namespace {

// Whose turn it is to discover.
struct Turns {
  std::mutex mu;
  std::condition_variable changed;
  bool busy = false;
  int passesWaiting = 0;
  std::atomic<bool>* refreshCancel = nullptr;  // the running refresh's, if one runs
};

Turns& turns() {
  // Never destroyed: the refresh task may still use it while the process ends.
  static Turns* t = new Turns;
  return *t;
}

}  // namespace

void runRegistryRefresh(Ticker& ticker, const Discover& discover) {
  while (ticker.wait()) discoverAndRegister(discover, "定时检测到 %d 个ADB进程", Discovery::Background);
}

void discoverAndRegister(const Discover& discover, std::string_view countLine, Discovery who) {
  Turns& t = turns();
  std::atomic<bool> cancel{false};
  {
    std::unique_lock<std::mutex> lock(t.mu);
    if (who == Discovery::Pass) {
      ++t.passesWaiting;
      // A refresh still running a tool ends it; one already asking
      // listeners finishes (within their bounds).
      if (t.refreshCancel) t.refreshCancel->store(true);
      t.changed.wait(lock, [&] { return !t.busy; });
      --t.passesWaiting;
    } else {
      t.changed.wait(lock, [&] { return !t.busy && t.passesWaiting == 0; });
      t.refreshCancel = &cancel;
    }
    t.busy = true;
  }
  base::Result<std::vector<ADBProcessInfo>> found = discover(who == Discovery::Background ? &cancel : nullptr);
  if (found.ok()) {
    logPrint(base::format(countLine, found.value.size()));
    updateADBClients(found.value);
  } else if (!found.err.is(base::processCancelled())) {
    logListingFailed(found.err);
  }
  {
    std::lock_guard<std::mutex> lock(t.mu);
    t.busy = false;
    t.refreshCancel = nullptr;
  }
  t.changed.notify_all();
}

void forEachAdbClient(const std::function<void(int port, const gadbplusm::Client&)>& visit) {
  std::vector<int> ports;
  {
    std::shared_lock<std::shared_mutex> lock(clientMutex);
    ports.reserve(adbClients.size());
    for (const auto& entry : adbClients) ports.push_back(entry.first);
  }
  for (int port : ports) {
    std::optional<gadbplusm::Client> client;
    {
      std::shared_lock<std::shared_mutex> lock(clientMutex);
      auto it = adbClients.find(port);
      if (it != adbClients.end()) client = it->second;
    }
    if (client) visit(port, *client);
  }
}

size_t adbClientCount() {
  std::shared_lock<std::shared_mutex> lock(clientMutex);
  return adbClients.size();
}

}  // namespace guard
