// A queue of capacity one that carries the exit code from the update task
// to the main thread: one send that never waits, one receive that waits for
// it.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>

namespace updater {

class UpdateDone {
 public:
  void send(int code) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (value_) return;  // one value only; a second send is dropped
    value_ = code;
    ready_.notify_all();
  }

  int receive() {
    std::unique_lock<std::mutex> lock(mutex_);
    ready_.wait(lock, [this] { return value_.has_value(); });
    return *value_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable ready_;
  std::optional<int> value_;
};

}  // namespace updater
