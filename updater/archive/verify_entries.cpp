#include "updater/archive/verify_entries.h"

#include <algorithm>
#include <atomic>
#include <exception>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace ziparchive {

namespace {

// What extraction hands to its writer at a time: the same inflate, in pieces
// of the same size.
constexpr size_t kOutputSize = 128 * 1024;
// Inflating is bound by the processor; past a few cores the archive's
// reads and the memory of each stream only add up.
constexpr unsigned kMaxReaders = 4;

class Verification {
 public:
  Verification(ZipReader& reader, const std::vector<size_t>& order) : reader_(reader), order_(order) {}

  // Takes entries in order until there are none left, or until an entry
  // before the next one has failed.
  void run() {
    try {
      std::unique_ptr<char[]> output(new char[kOutputSize]);
      for (;;) {
        const size_t position = next_.fetch_add(1);
        if (position >= order_.size() || position > failedAt_.load()) return;
        if (base::Error err = readToEnd(order_[position], output.get())) fail(position, err);
      }
    } catch (...) {
      // Rethrown on the caller's thread (out of memory, say).
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fault_) fault_ = std::current_exception();
      failedAt_.store(0);
    }
  }

  base::Result<size_t> result() {
    if (fault_) std::rethrow_exception(fault_);
    if (failedAt_.load() == kNone) return {0, {}};
    return {order_[failedAt_.load()], err_};
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  base::Error readToEnd(size_t index, char* output) {
    auto stream = reader_.openEntry(index);
    if (!stream.ok()) return stream.err;
    for (;;) {
      auto n = stream.value->read(output, kOutputSize);
      if (!n.ok()) return n.err;
      if (n.value == 0) return {};
    }
  }

  // Entries before `position` may still fail on other threads; the
  // earliest failure is the one kept.
  void fail(size_t position, const base::Error& err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (position < failedAt_.load()) {
      failedAt_.store(position);
      err_ = err;
    }
  }

  ZipReader& reader_;
  const std::vector<size_t>& order_;
  std::atomic<size_t> next_{0};
  std::atomic<size_t> failedAt_{kNone};
  std::mutex mutex_;
  base::Error err_;              // under mutex_
  std::exception_ptr fault_;     // under mutex_
};

}  // namespace

base::Result<size_t> verifyEntries(ZipReader& reader, const std::vector<size_t>& order) {
  Verification verification(reader, order);
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  const size_t helpers = std::min<size_t>(std::min(cores, kMaxReaders), order.size()) - (order.empty() ? 0 : 1);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < helpers; ++i) {
    try {
      threads.emplace_back([&verification] { verification.run(); });
    } catch (const std::system_error&) {
      break;  // fewer threads: the entries are shared by those there are
    }
  }
  verification.run();
  for (auto& t : threads) t.join();
  return verification.result();
}

}  // namespace ziparchive
