// The heartbeat: the desktop application is taken as running while
// something accepts TCP connections on 127.0.0.1:6887.
#pragma once

#include <chrono>
#include <functional>

namespace guard {

inline constexpr int kWatchedPort = 6887;
inline constexpr int kCheckIntervalMs = 1000;
inline constexpr int kIdleThreshold = 3;

// What the monitor loop needs from the outside, so tests can drive many
// cycles without a port or a wall clock.
struct HeartbeatHooks {
  std::function<bool()> probeIdle;                      // one probe of the watched port
  std::function<void()> onConfirmedIdle;                // the disconnect pass
  std::function<void(std::chrono::milliseconds)> sleep;
};

// The monitor loop; returns once kIdleThreshold confirmed idle cycles were
// counted without a cycle that began busy in between.
void runHeartbeat(const HeartbeatHooks& hooks);

}  // namespace guard

// True when no TCP connection to 127.0.0.1:port can be made within 1 second.
bool isPortIdle(int port);

// The monitor loop on the real port, clock and disconnect pass.
void startHeartbeatMonitor();
