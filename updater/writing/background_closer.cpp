#include "updater/writing/background_closer.h"

#include <system_error>

namespace updater {

class BackgroundCloser::Closing {
 public:
  Closing(std::unique_ptr<base::FileWriter> file, FlushMode flush) : file(std::move(file)), flush(flush) {}

  // What a closing thread does; the file is closed whatever the flush says.
  base::Result<base::FileStamp> flushAndClose() {
    base::Error flushed = flush == FlushMode::whole      ? file->flush()
                          : flush == FlushMode::toDevice ? file->flushToDevice()
                                                         : base::Error();
    base::Result<base::FileStamp> sealed = file->seal();
    base::Error closed = file->close();
    file.reset();
    if (flushed) sealed.err = flushed;
    if (!sealed.err) sealed.err = closed;
    return sealed;
  }

  std::unique_ptr<base::FileWriter> file;  // the closing thread's until done
  const FlushMode flush;
  bool done = false;                      // under the closer's mutex
  base::Result<base::FileStamp> outcome;  // set before done
};

BackgroundCloser::BackgroundCloser(size_t maxThreads) : maxThreads_(maxThreads < 1 ? 1 : maxThreads) {}

BackgroundCloser::~BackgroundCloser() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ending_ = true;
  }
  filesQueued_.notify_all();
  for (auto& t : threads_) t.join();
}

std::shared_ptr<BackgroundCloser::Closing> BackgroundCloser::close(std::unique_ptr<base::FileWriter> file,
                                                                  FlushMode flush) {
  auto closing = std::make_shared<Closing>(std::move(file), flush);
  // Several writing threads hand files over at once: the queue and the
  // threads are the mutex's.
  std::unique_lock<std::mutex> lock(mutex_);
  queue_.push_back(closing);
  if (queue_.size() > idle_ && threads_.size() < maxThreads_) {
    try {
      threads_.emplace_back(&BackgroundCloser::work, this);
    } catch (const std::system_error&) {
      // The threads there are take the file in turn; with none at all,
      // the caller closes it.
      if (threads_.empty()) {
        queue_.pop_back();
        lock.unlock();
        base::Result<base::FileStamp> outcome = closing->flushAndClose();
        lock.lock();
        closing->outcome = std::move(outcome);
        closing->done = true;
        fileClosed_.notify_all();
        return closing;
      }
    }
  }
  lock.unlock();
  filesQueued_.notify_one();
  return closing;
}

base::Result<base::FileStamp> BackgroundCloser::waitUntilClosed(const Closing& closing) {
  std::unique_lock<std::mutex> lock(mutex_);
  fileClosed_.wait(lock, [&] { return closing.done; });
  return closing.outcome;
}

void BackgroundCloser::work() {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    ++idle_;
    filesQueued_.wait(lock, [&] { return ending_ || !queue_.empty(); });
    --idle_;
    if (queue_.empty()) return;  // ending, and nothing left to close
    std::shared_ptr<Closing> closing = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    // The disk and the scanner, if any, take their time in here.
    base::Result<base::FileStamp> outcome = closing->flushAndClose();
    lock.lock();
    closing->outcome = std::move(outcome);
    closing->done = true;
    fileClosed_.notify_all();
  }
}

}  // namespace updater
