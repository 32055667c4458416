#include "guard/ticker.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace guard {
namespace {

using namespace std::chrono_literals;

// Virtual time: waiting jumps straight to the deadline.
class FakeClock : public Clock {
 public:
  TimePoint now() override { return now_; }
  void waitUntil(std::condition_variable&, std::unique_lock<std::mutex>&, TimePoint deadline) override {
    if (deadline > now_) now_ = deadline;
  }
  void advance(std::chrono::milliseconds d) { now_ += d; }
  long seconds() const { return std::chrono::duration_cast<std::chrono::seconds>(now_ - TimePoint{}).count(); }

 private:
  TimePoint now_{};
};

// Runs `work` seconds of work after each tick and returns the times (in
// seconds from the start) at which the ticks were received.
std::vector<long> tickTimes(const std::vector<int>& work) {
  FakeClock clock;
  Ticker ticker(10s, clock);
  std::vector<long> times;
  for (int seconds : work) {
    if (!ticker.wait()) break;
    times.push_back(clock.seconds());
    clock.advance(std::chrono::seconds(seconds));
  }
  return times;
}

TEST(Ticker, FirstTickAfterOnePeriodThenOnTheGrid) {
  EXPECT_EQ(tickTimes({1, 1, 1}), (std::vector<long>{10, 20, 30}));
}

TEST(Ticker, OverrunIsFollowedByExactlyOneTickNotABurst) {
  // The refresh at 10 takes 25 s: the ticks due at 20 and 30 collapse into
  // one received at 35; the schedule goes on at 40.
  EXPECT_EQ(tickTimes({25, 1, 1}), (std::vector<long>{10, 35, 40}));
  // A refresh that ends exactly on the grid gets that tick at once.
  EXPECT_EQ(tickTimes({10, 1}), (std::vector<long>{10, 20}));
}

TEST(Ticker, StopEndsTheWait) {
  Ticker ticker(10s);
  ticker.stop();
  EXPECT_FALSE(ticker.wait());
}

TEST(Ticker, StopWakesAWaitingConsumer) {
  Ticker ticker(std::chrono::hours(1));
  std::thread stopper([&] { ticker.stop(); });
  EXPECT_FALSE(ticker.wait());
  stopper.join();
}

}  // namespace
}  // namespace guard
