// Reading entries ahead of the code that writes them out: a thread of its
// own inflates and checks the entries, in the order they will be taken,
// into a few buffers of fixed size, while the caller's thread writes the
// entries before them. Inflating and writing then use a core each, and the
// memory held stays the same whatever the archive holds.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "updater/archive/zip_reader.h"

namespace ziparchive {

class ReadAhead {
 public:
  // `order`: indexes into reader.entries(), in the order open() will be
  // asked for them. The reader must outlive this object.
  ReadAhead(ZipReader& reader, std::vector<size_t> order);
  ~ReadAhead();  // stops the reading thread; entries not taken are dropped
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  // The content of entries()[index], as ZipReader::openEntry gives it: the
  // same bytes, and the same errors at the same point. Entries of the order
  // before `index` that were not taken are passed over; an index that does
  // not come later in the order is read directly. The stream must be
  // released before the next open() and before this object goes.
  base::Result<std::unique_ptr<EntryStream>> open(size_t index);

 private:
  class Stream;
  struct Piece;

  void readEntries();  // the reading thread
  void readAll();
  // Writer's side: the next piece of the entry at `position`, passing over
  // pieces of entries before it; null only when the reader has stopped.
  Piece* take(size_t position);
  void release(Piece* piece);
  void finished(size_t position);  // the writer is done with that entry
  size_t freeCount() const;        // pieces the reading thread may fill; under the mutex

  ZipReader& reader_;
  const std::vector<size_t> order_;
  std::vector<Piece> pieces_;  // a ring: filled in order, taken in order

  std::mutex mutex_;
  std::condition_variable piecesReady_;  // the writer waits for pieces
  std::condition_variable piecesFree_;   // the reading thread waits for free pieces (or to stop)
  size_t filled_ = 0;          // pieces handed over so far (ring position = count % size)
  size_t taken_ = 0;           // pieces given back or passed over so far
  size_t nextPosition_ = 0;    // the order position the writer takes next
  bool readerDone_ = false;
  std::exception_ptr failure_;  // what ended the reading thread, if it threw
  bool stop_ = false;
  std::thread thread_;
  size_t wanted_ = 0;          // open(): the next order position to look at
};

}  // namespace ziparchive
