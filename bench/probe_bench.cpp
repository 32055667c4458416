// The guard's port probe against a loopback port where nothing listens, for
// bench/run.sh: isPortIdle exactly as the heartbeat calls it, ROUNDS times;
// prints the median and the slowest probe in milliseconds.
//
// While the application is closed every probe meets such a port. A refused
// connect must come back at once: Windows retries a loopback SYN that met a
// reset unless asked not to, which would make every probe run into its
// 1-second connect time-out.
//
//   probe_bench ROUNDS
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "base/tcp.h"
#include "guard/heartbeat.h"

int main(int argc, char** argv) {
  int rounds = argc > 1 ? std::atoi(argv[1]) : 20;
  if (rounds < 1) rounds = 1;
  int port = 0;
  {
    // A port the system just handed out and took back: nothing listens there.
    base::Result<base::TcpListener> listener = base::tcpListen("127.0.0.1", 0);
    if (!listener.ok()) {
      std::fprintf(stderr, "probe_bench: %s\n", listener.err.message().c_str());
      return 1;
    }
    port = listener.value.port();
  }
  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    auto start = std::chrono::steady_clock::now();
    bool idle = isPortIdle(port);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    if (!idle) {
      std::fprintf(stderr, "probe_bench: something listens on 127.0.0.1:%d\n", port);
      return 1;
    }
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%.2f %.2f\n", ms[ms.size() / 2], ms.back());
  return 0;
}
