#include "updater/writing/writing_progress.h"

#include "updater/ui.h"

namespace updater {

void WritingProgress::add(uint64_t bytes) {
  // Held while posting: two threads never post out of order.
  std::lock_guard<std::mutex> lock(mutex_);
  done_ += bytes;
  const uint64_t total = total_ > done_ ? total_ : done_;
  if (total == 0) return;
  const int percent = static_cast<int>(end_ * done_ / total);
  if (percent <= shown_) return;
  shown_ = percent;
  postUIUpdate(percent, "updater.extractProgress", percent);
}

}  // namespace updater
