// The files an extraction has written and not yet put in place, oldest
// first. Each is closed on a thread of its own (BackgroundCloser) while the
// next ones are written, and they are put in place in the order they were
// written, each once it is closed. How many are in flight is bounded, so the
// handles and memory an update holds stay the same whatever the archive
// holds.
#pragma once

#include <cstddef>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/files.h"
#include "updater/background_closer.h"

namespace updater {

class FilesInFlight {
 public:
  struct File {
    size_t entry = 0;  // the archive entry it holds
    std::string dest;  // where it goes; it is written as dest + ".tmp"
  };

  explicit FilesInFlight(size_t limit);
  // Files still in flight are not put in place: each is closed, and its
  // temporary file removed.
  ~FilesInFlight();
  FilesInFlight(const FilesInFlight&) = delete;
  FilesInFlight& operator=(const FilesInFlight&) = delete;

  bool full() const { return files_.size() >= limit_; }
  bool empty() const { return files_.empty(); }

  // Takes a file whose temporary file is written (and still open), and
  // hands it over to be closed.
  void add(File file, std::unique_ptr<base::FileWriter> writer);

  // Whether a file in flight goes to `path`, judged without regard to
  // letter case, as Windows judges names.
  bool goesTo(const std::string& path) const;

  // Whether the oldest file is closed (there must be one).
  bool oldestClosed();
  // Takes the oldest file out once it is closed, waiting for that; its
  // temporary file is then the caller's to put in place or remove.
  File takeOldest();

 private:
  struct Entry {
    File file;
    std::string key;  // dest, case folded
    std::shared_ptr<BackgroundCloser::Closing> closing;
  };

  const size_t limit_;
  std::deque<Entry> files_;
  std::unordered_map<std::string, int> keys_;  // dest keys of the files in flight, with their counts
  BackgroundCloser closer_;
};

}  // namespace updater
