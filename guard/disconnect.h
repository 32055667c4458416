// The disconnect pass: every cloud phone (a network serial whose IPv4
// address is outside the private and loopback ranges) is disconnected from
// every registered adb server; local-network and USB devices stay.
#pragma once

#include <string>
#include <string_view>

// One complete pass; returns when every per-phone task has finished.
void handleCloudPhoneOffline();

// Disconnects one cloud phone from every registered server.
void deviceOffline(const std::string& serial);

// The serial is "address:port" with a four-part address outside 192.168.,
// 10., 172.16-31. and 127.
bool isCloudPhone(std::string_view serial);
