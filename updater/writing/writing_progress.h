// The window's bar while the files of an update are written: from 0 up to
// kWritingProgressEnd with the bytes read from the archive (the per-user
// copies read them again), a post only when the percentage moves, so that
// the bar only moves forward, whichever thread writes.
#pragma once

#include <cstdint>
#include <mutex>

namespace updater {

class WritingProgress {
 public:
  WritingProgress(uint64_t total, int end) : total_(total), end_(end) {}

  // Any thread.
  void add(uint64_t bytes);

 private:
  const uint64_t total_;
  const int end_;
  std::mutex mutex_;
  uint64_t done_ = 0;  // under mutex_
  int shown_ = 0;      // under mutex_
};

}  // namespace updater
