/*
 * Keeps written files in a queue by age, with a count per case-folded destination to answer goesTo
 * without searching the queue.
 */
#include "updater/files_in_flight.h"

#include "updater/case_fold.h"

namespace updater {

FilesInFlight::FilesInFlight(size_t limit) : limit_(limit < 1 ? 1 : limit), closer_(limit_) {}

FilesInFlight::~FilesInFlight() {
  while (!files_.empty()) {
    // takeOldest waits for the close, so the temporary file is no longer held open by its writer
    // when it is removed.
    File file = takeOldest();
    (void)base::removeFile(file.dest + ".tmp");
  }
}

void FilesInFlight::add(File file, std::unique_ptr<base::FileWriter> writer) {
  std::string key = foldCase(file.dest);
  ++keys_[key];
  auto closing = closer_.close(std::move(writer));
  files_.push_back(Entry{std::move(file), std::move(key), std::move(closing)});
}

bool FilesInFlight::goesTo(const std::string& path) const { return keys_.count(foldCase(path)) > 0; }

bool FilesInFlight::oldestClosed() { return closer_.isClosed(*files_.front().closing); }

FilesInFlight::File FilesInFlight::takeOldest() {
  Entry oldest = std::move(files_.front());
  files_.pop_front();
  // Counted, since two queued files may share a destination.
  if (--keys_[oldest.key] == 0) keys_.erase(oldest.key);
  closer_.waitUntilClosed(*oldest.closing);
  return std::move(oldest.file);
}

}  // namespace updater
