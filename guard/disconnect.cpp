/*
 * Finds the cloud phones attached to the registered adb servers and disconnects them. A pass runs
 * discovery, walks the clients to list and classify their devices, and only then starts one thread
 * per collected serial. Each thread walks the clients again, so a phone seen on one server is
 * disconnected from the others too. Failed device lists and failed disconnects are logged and
 * passed over rather than ending the pass.
 */
#include "guard/disconnect.h"

#include <thread>
#include <vector>

#include "base/format.h"
#include "base/text.h"
#include "guard/discovery.h"
#include "guard/guard_log.h"
#include "guard/registry.h"

using base::splitAll;

// Judges the text alone: it needs exactly one colon and four dot-separated parts, but neither the
// parts nor the port must be numeric, so "a.b.c.d:555" counts as a cloud phone while "[::1]:555"
// does not.
bool isCloudPhone(std::string_view serial) {
  if (serial.find(':') == std::string_view::npos) return false;
  std::vector<std::string_view> parts = splitAll(serial, ':');
  if (parts.size() != 2) return false;
  std::string_view address = parts[0];
  std::vector<std::string_view> octets = splitAll(address, '.');
  if (octets.size() != 4) return false;
  if (address.starts_with("192.168.")) return false;
  if (address.starts_with("10.")) return false;
  if (address.starts_with("172.")) {
    int second = 0;
    if (guard::parseDecimal(octets[1], &second) && second >= 16 && second <= 31) return false;
  }
  if (address.starts_with("127.")) return false;
  return true;
}

void deviceOffline(const std::string& serial) {
  logPrint(base::format("正在断开云手机设备: %s", serial));
  if (serial.find(':') == std::string::npos) return;
  std::vector<std::string_view> parts = splitAll(serial, ':');
  if (parts.size() != 2) return;
  std::string ip(parts[0]);
  int port = 0;
  // Parsed before any client is visited, so a bad port sends no request at all.
  if (!guard::parseDecimal(parts[1], &port)) {
    logPrint(base::format("解析端口失败: %v", base::format("invalid port number %q", parts[1])));
    return;
  }
  guard::forEachAdbClient([&](int clientPort, const gadbplusm::Client& client) {
    logPrint(base::format("尝试从端口 %d 断开设备 %s", clientPort, serial));
    base::Error err = client.Disconnect(ip, port);
    if (err) {
      logPrint(base::format("从端口 %d 断开设备 %s 失败: %v", clientPort, serial, err));
    } else {
      logPrint(base::format("✓ 从端口 %d 成功断开设备 %s", clientPort, serial));
    }
  });
}

void handleCloudPhoneOffline() {
  guard::discoverAndRegister(
      [](const std::atomic<bool>* cancel) { return FindADBProcessesFast(guard::Discovery::Pass, cancel); },
      "检测到 %d 个ADB进程", guard::Discovery::Pass);

  logPrint("正在检查并断开云手机设备...");
  logPrint(base::format("当前活跃的ADB客户端数量: %d", guard::adbClientCount()));

  std::vector<std::string> cloudPhoneDevices;
  int cloudPhoneCount = 0;
  int localDeviceCount = 0;
  guard::forEachAdbClient([&](int port, const gadbplusm::Client& client) {
    logPrint(base::format("处理端口 %d 的ADB服务端...", port));
    auto devices = client.DeviceList();
    // The return below ends only this client's callback, not the pass.
    if (!devices.ok()) {
      logPrint(base::format("端口 %d 获取设备列表失败: %v", port, devices.err));
      return;
    }
    logPrint(base::format("端口 %d 连接的设备数量: %d", port, devices.value.size()));
    for (const gadbplusm::Device& device : devices.value) {
      // The state only goes into the log line; a failed request shows as
      // "disconnected" and classification goes on from the serial.
      auto state = device.State();
      std::string serial = device.Serial();
      logPrint(base::format("[端口%d] 处理设备: %s (状态: %s)", port, serial, state.value));
      if (isCloudPhone(serial)) {
        cloudPhoneDevices.push_back(serial);
        logPrint(base::format("[端口%d] 发现云手机设备: %s", port, serial));
        // Counts sightings, not distinct phones: a serial listed by two servers adds 2 and gets
        // two tasks.
        ++cloudPhoneCount;
      } else if (serial.find(':') != std::string::npos) {
        logPrint(base::format("[端口%d] 发现局域网设备: %s (跳过断开)", port, serial));
        ++localDeviceCount;
      }
    }
  });

  // Serials without a colon, such as those of USB devices, raise neither count, so a pass that
  // meets only those ends here.
  if (cloudPhoneCount == 0 && localDeviceCount == 0) {
    logPrint("未发现任何网络设备");
    return;
  }
  if (cloudPhoneCount > 0) {
    logPrint(base::format("开始并发断开 %d 个云手机设备...", cloudPhoneCount));
    // One task per phone, all started before the pass waits; joining every
    // one of them is the pass's wait for the last task to finish.
    std::vector<std::thread> tasks;
    tasks.reserve(cloudPhoneDevices.size());
    // std::thread stores its own copy of the serial, so the reference parameter stays valid for
    // the whole task.
    for (const std::string& serial : cloudPhoneDevices) tasks.emplace_back(deviceOffline, serial);
    for (std::thread& task : tasks) task.join();
    logPrint(base::format("✓ 已完成 %d 个云手机设备的断开操作", cloudPhoneCount));
  }
  logPrint(base::format("共处理 %d 个云手机设备，跳过 %d 个局域网设备", cloudPhoneCount, localDeviceCount));
}
