/*
 * Wraps guard::askAdbServer in a probe that counts under a mutex, before and after each request.
 * The object and every probe it hands out share one set of counts.
 */
#include "testing/counting_probe.h"

#include <algorithm>
#include <thread>

namespace testsupport {

CountingProbe::CountingProbe() : counts_(std::make_shared<Counts>()) {}

guard::ServerProbe CountingProbe::probe() const {
  // Captures the shared pointer, not this, so a late request can still count after the
  // CountingProbe is gone.
  return [counts = counts_](int port, std::chrono::steady_clock::time_point deadline,
                            const std::atomic<bool>& settled) {
    {
      std::lock_guard<std::mutex> lock(counts->mu);
      counts->most = std::max(counts->most, ++counts->inFlight);
      ++counts->asked;
    }
    // Asked without the lock; otherwise requests would queue up and mostAtOnce could not exceed
    // one.
    guard::ProbeAnswer answer = guard::askAdbServer(port, deadline, settled);
    std::lock_guard<std::mutex> lock(counts->mu);
    --counts->inFlight;
    return answer;
  };
}

int CountingProbe::asked() const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  return counts_->asked;
}

int CountingProbe::mostAtOnce() const {
  std::lock_guard<std::mutex> lock(counts_->mu);
  return counts_->most;
}

void CountingProbe::waitUntilIdle() const {
  for (;;) {
    {
      std::lock_guard<std::mutex> lock(counts_->mu);
      if (counts_->inFlight == 0) return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace testsupport
