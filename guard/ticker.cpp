#include "guard/ticker.h"

namespace guard {

namespace {

class SystemClock : public Clock {
 public:
  TimePoint now() override { return std::chrono::steady_clock::now(); }
  void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    cv.wait_until(lock, deadline);
  }
};

}  // namespace

Clock& systemClock() {
  static SystemClock clock;
  return clock;
}

Ticker::Ticker(std::chrono::milliseconds period, Clock& clock)
    : period_(period), clock_(clock), next_(clock.now() + period) {}

bool Ticker::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  while (!stopped_) {
    Clock::TimePoint now = clock_.now();
    if (now >= next_) {
      // Every tick missed while the consumer was busy is folded into this
      // one; the schedule stays on its original grid.
      while (next_ <= now) next_ += period_;
      return true;
    }
    clock_.waitUntil(cv_, lock, next_);
  }
  return false;
}

void Ticker::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  cv_.notify_all();
}

}  // namespace guard
