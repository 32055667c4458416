// A periodic timer that keeps at most one pending tick: ticks that fall due
// while the consumer is still busy collapse into one, so an overrunning
// task is followed by exactly one more run, not a burst.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace guard {

// Time and waiting, behind a seam so tests can run many periods at once.
class Clock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~Clock() = default;
  virtual TimePoint now() = 0;
  // Waits on `cv` (with `lock` held on entry and exit) until `deadline` or a
  // notification, whichever comes first; spurious returns are allowed.
  virtual void waitUntil(std::condition_variable& cv, std::unique_lock<std::mutex>& lock,
                         TimePoint deadline) = 0;
};

Clock& systemClock();

class Ticker {
 public:
  Ticker(std::chrono::milliseconds period, Clock& clock = systemClock());

  // Blocks until the next tick; false once the ticker has been stopped.
  bool wait();

  // No more ticks are delivered; a waiting wait() returns false.
  void stop();

 private:
  const std::chrono::milliseconds period_;
  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::TimePoint next_;
  bool stopped_ = false;
};

}  // namespace guard
