// Flushing and closing written files on threads of their own. On Windows an
// on-access scanner (Defender and its kind) inspects a newly written file
// inside CloseHandle, typically for 1 to 10 ms and longer for an
// executable, and a flush waits for the disk; a writer that did both itself
// would wait for every file in turn. Here the flushes and closes of many
// files overlap with one another and with the writing of the next files.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/files.h"

namespace updater {

// What a closing thread does with a file's content before it closes it.
enum class FlushMode {
  none,      // nothing: the system writes it when it will
  whole,     // waits until it is on the disk (FileWriter::flush)
  toDevice,  // sends it on to the device; a flushVolume() after it makes it durable
};

class BackgroundCloser {
 public:
  // One file handed over: flushed (when asked), stamped, closed, its writer
  // released.
  class Closing;

  // At most `maxThreads` closes run at once. A thread is started only when
  // a file is handed over and every thread there is busy, so where closing
  // is quick one or two do all the work.
  explicit BackgroundCloser(size_t maxThreads);
  // Closes whatever is still open and ends every thread.
  ~BackgroundCloser();
  BackgroundCloser(const BackgroundCloser&) = delete;
  BackgroundCloser& operator=(const BackgroundCloser&) = delete;

  // Hands a written file over to be flushed as `flush` says, sealed
  // (FileWriter::seal) and closed, and returns at once (when no thread can
  // be started at all, that is done here and now). Any thread.
  std::shared_ptr<Closing> close(std::unique_ptr<base::FileWriter> file, FlushMode flush);

  // Waits until the file is closed; its stamp, or the error of its flush,
  // its seal or its close.
  base::Result<base::FileStamp> waitUntilClosed(const Closing& closing);

 private:
  void work();  // a closing thread

  const size_t maxThreads_;
  std::mutex mutex_;
  std::condition_variable filesQueued_;  // the threads wait for files (or the end)
  std::condition_variable fileClosed_;   // callers wait for their file
  std::deque<std::shared_ptr<Closing>> queue_;
  size_t idle_ = 0;  // threads waiting for a file
  bool ending_ = false;
  std::vector<std::thread> threads_;  // under mutex_; joined by the destructor
};

}  // namespace updater
