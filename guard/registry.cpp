#include "guard/registry.h"

#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>

#include "base/format.h"
#include "guard/guard_log.h"

std::unordered_map<int, gadbplusm::Client> adbClients;
std::shared_mutex clientMutex;
std::atomic<guard::Ticker*> adbProcessTicker{nullptr};

namespace {

constexpr const char* kLoopbackHost = "127.0.0.1";

}  // namespace

base::Error initAdbClient() {
  {
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients.clear();
  }
  std::vector<ADBProcessInfo> processes = FindADBProcessesFast();
  logPrint(base::format("检测到 %d 个ADB进程:", processes.size()));
  for (const ADBProcessInfo& p : processes) {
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
    if (!client.ok()) return base::Error::Wrap("创建默认ADB客户端失败: ", client.err);
    std::unique_lock<std::shared_mutex> lock(clientMutex);
    adbClients[guard::kDefaultAdbPort] = client.value;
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
    if (currentPorts.count(port) || port == guard::kDefaultAdbPort) {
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
  std::thread([ticker] { guard::runRegistryRefresh(*ticker, [] { return FindADBProcessesFast(); }); }).detach();
  logPrint("ADB进程监控定时器已启动（每10秒检测一次）");
}

namespace guard {

void runRegistryRefresh(Ticker& ticker, const std::function<std::vector<ADBProcessInfo>()>& discover) {
  while (ticker.wait()) discoverAndRegister(discover, "定时检测到 %d 个ADB进程");
}

void discoverAndRegister(const std::function<std::vector<ADBProcessInfo>()>& discover, std::string_view countLine) {
  // Held while the tools run and listeners are asked: a pass that comes
  // meanwhile waits for that discovery (a second or so) rather than learn
  // in a different order than it listed.
  static std::mutex discoveryMutex;
  std::lock_guard<std::mutex> lock(discoveryMutex);
  std::vector<ADBProcessInfo> processes = discover();
  logPrint(base::format(countLine, processes.size()));
  updateADBClients(processes);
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
