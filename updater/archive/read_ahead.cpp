#include "updater/archive/read_ahead.h"

#include <algorithm>
#include <cstring>
#include <exception>
#include <system_error>

namespace ziparchive {

namespace {

// Eight pieces of 128 KiB, 1 MiB in all: the reading thread may be up to
// eight files ahead of the writer (most files of an update are smaller
// than a piece), which carries it over a writer that the file system holds
// up for a moment, as deleting a replaced file or a virus scanner can.
constexpr size_t kPieces = 8;
constexpr size_t kPieceSize = 128 * 1024;
// A side that has run out (no piece to write, no piece to fill) waits for
// half the ring: the other thread then wakes it once per four pieces rather
// than for every one, which saves switches between the two where they share
// a core.
constexpr size_t kBatch = kPieces / 2;

}  // namespace

// One piece of an entry's content, as the entry's own stream gave it.
struct ReadAhead::Piece {
  std::unique_ptr<char[]> data{new char[kPieceSize]};
  size_t size = 0;
  size_t position = 0;      // in the order
  bool end = false;         // the entry's last piece: its CRC-32 and size were checked
  bool openFailed = false;  // the entry could not be opened: err says why, there is no data
  base::Error err;          // after the data: the entry's read failed
};

// An entry's content taken piece by piece from the ring.
class ReadAhead::Stream final : public EntryStream {
 public:
  Stream(ReadAhead& owner, size_t position, Piece* first) : owner_(owner), position_(position), piece_(first) {}

  ~Stream() override {
    if (piece_) owner_.release(piece_);
    owner_.finished(position_);
  }

  base::Result<size_t> read(char* buf, size_t size) override {
    for (;;) {
      if (!piece_) {
        if (ended_) return {0, failed_};
        piece_ = owner_.take(position_);
        offset_ = 0;
        if (!piece_) {
          ended_ = true;
          failed_ = base::Error::New("the archive is no longer being read");
          return {0, failed_};
        }
      }
      if (offset_ < piece_->size) {
        size_t n = std::min(size, piece_->size - offset_);
        std::memcpy(buf, piece_->data.get() + offset_, n);
        offset_ += n;
        return {n, {}};
      }
      const bool end = piece_->end;
      base::Error err = piece_->err;
      owner_.release(piece_);
      piece_ = nullptr;
      if (end) {
        ended_ = true;
        failed_ = err;
        return {0, err};
      }
    }
  }

 private:
  ReadAhead& owner_;
  const size_t position_;
  Piece* piece_;
  size_t offset_ = 0;
  bool ended_ = false;
  base::Error failed_;
};

ReadAhead::ReadAhead(ZipReader& reader, std::vector<size_t> order)
    : reader_(reader), order_(std::move(order)) {
  if (order_.empty()) return;
  pieces_.resize(kPieces);
  try {
    thread_ = std::thread(&ReadAhead::readEntries, this);
  } catch (const std::system_error&) {
    // No thread to be had: open() reads every entry directly, as it would
    // without this class.
  }
}

ReadAhead::~ReadAhead() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
  }
  piecesFree_.notify_all();
  if (thread_.joinable()) thread_.join();
}

base::Result<std::unique_ptr<EntryStream>> ReadAhead::open(size_t index) {
  size_t position = wanted_;
  while (position < order_.size() && order_[position] != index) ++position;
  if (!thread_.joinable() || position == order_.size()) return reader_.openEntry(index);
  wanted_ = position + 1;
  {
    // The entries before it are not wanted any more.
    std::lock_guard<std::mutex> lock(mutex_);
    nextPosition_ = std::max(nextPosition_, position);
  }
  piecesFree_.notify_all();
  Piece* first = take(position);
  if (!first) return {nullptr, base::Error::New("the archive is no longer being read")};
  if (first->openFailed) {
    base::Error err = first->err;
    release(first);
    finished(position);
    return {nullptr, err};
  }
  return {std::make_unique<Stream>(*this, position, first), {}};
}

void ReadAhead::readEntries() {
  std::exception_ptr failure;
  try {
    readAll();
  } catch (...) {
    // Thrown on the writer's thread instead, where it would have been
    // thrown without this class (out of memory, say).
    failure = std::current_exception();
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    readerDone_ = true;
    failure_ = failure;
  }
  piecesReady_.notify_all();
}

void ReadAhead::readAll() {
  for (size_t position = 0; position < order_.size(); ++position) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (stop_) break;
      if (position < nextPosition_) continue;  // passed over before it was begun
    }
    auto stream = reader_.openEntry(order_[position]);
    for (bool first = true, end = false; !end; first = false) {
      Piece* piece;
      {
        std::unique_lock<std::mutex> lock(mutex_);
        if (freeCount() == 0) {
          piecesFree_.wait(lock, [&] { return stop_ || position < nextPosition_ || freeCount() >= kBatch; });
        }
        if (stop_ || position < nextPosition_) break;
        piece = &pieces_[filled_ % pieces_.size()];
      }
      // The free piece is this thread's alone until it is handed over.
      piece->position = position;
      piece->size = 0;
      piece->end = false;
      piece->openFailed = false;
      piece->err = {};
      if (first && !stream.ok()) {
        piece->openFailed = true;
        piece->end = true;
        piece->err = stream.err;
      }
      // A whole piece is filled before it is handed over: a small file then
      // goes as one piece, its end included.
      while (!piece->end && piece->size < kPieceSize) {
        auto n = stream.value->read(piece->data.get() + piece->size, kPieceSize - piece->size);
        if (!n.ok()) piece->err = n.err;
        if (!n.ok() || n.value == 0) piece->end = true;
        piece->size += n.value;
      }
      end = piece->end;
      bool wake;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        ++filled_;
        wake = filled_ - taken_ >= kBatch;
      }
      if (wake) piecesReady_.notify_all();
    }
  }
}

ReadAhead::Piece* ReadAhead::take(size_t position) {
  std::unique_lock<std::mutex> lock(mutex_);
  for (;;) {
    if (filled_ == taken_) piecesReady_.wait(lock, [&] { return filled_ - taken_ >= kBatch || readerDone_; });
    if (filled_ == taken_) {
      if (failure_) std::rethrow_exception(failure_);
      return nullptr;
    }
    Piece* piece = &pieces_[taken_ % pieces_.size()];
    if (piece->position == position) return piece;
    if (piece->position > position) return nullptr;  // the reader went past it: cannot happen
    ++taken_;  // a piece of an entry passed over
    if (freeCount() >= kBatch) piecesFree_.notify_all();
  }
}

size_t ReadAhead::freeCount() const { return pieces_.size() - (filled_ - taken_); }

void ReadAhead::release(Piece*) {
  bool wake;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    ++taken_;
    wake = freeCount() >= kBatch;
  }
  if (wake) piecesFree_.notify_all();
}

void ReadAhead::finished(size_t position) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    nextPosition_ = std::max(nextPosition_, position + 1);
  }
  piecesFree_.notify_all();
}

}  // namespace ziparchive
