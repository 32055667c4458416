#include "updater/archive/entry_stream.h"

#include <zlib.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>

#include "base/format.h"
#include "updater/archive/zip_bytes.h"

namespace ziparchive {

EntryStream::~EntryStream() = default;

namespace {

constexpr uint32_t kLocalHeaderSignature = 0x04034b50;
constexpr size_t kLocalHeaderSize = 30;
constexpr uint16_t kFlagEncrypted = 0x0001;
constexpr uint16_t kFlagStrongEncryption = 0x0040;
constexpr uint16_t kMethodStored = 0;
constexpr uint16_t kMethodDeflated = 8;
// Compressed input is read in large pieces: one system call per 256 KiB
// keeps the reader bound by inflate, not by reads.
constexpr size_t kInputChunk = 256 * 1024;

// What both kinds of stream share: the position in the compressed data, the
// running CRC-32 and size of the output, and the check at the end.
class CheckedStream : public EntryStream {
 public:
  CheckedStream(std::shared_ptr<const ArchiveFile> file, const ZipEntry& entry, uint64_t dataOffset)
      : file_(std::move(file)),
        next_(dataOffset),
        compressedLeft_(entry.compressedSize),
        expectedSize_(entry.uncompressedSize),
        expectedCrc_(entry.crc32) {}

  base::Result<size_t> read(char* buf, size_t size) final {
    if (failed_) return {0, failed_};
    if (finished_) return {0, {}};
    auto [n, err] = produce(buf, size);
    if (!err && n > 0) {
      if (n > expectedSize_ - produced_) {
        err = base::Error::New(base::format("more data than the %d bytes the directory states", expectedSize_));
      } else {
        crc_ = crc32_z(crc_, reinterpret_cast<const Bytef*>(buf), n);
        produced_ += n;
        return {n, {}};
      }
    }
    if (!err && n == 0 && size > 0) err = finish();
    if (err) {
      failed_ = err;
      return {0, err};
    }
    return {0, {}};
  }

 protected:
  // Fills buf with the next output bytes; 0 only at the end of the data.
  virtual base::Result<size_t> produce(char* buf, size_t size) = 0;

  // Reads the next piece of compressed data, at most `size` bytes.
  base::Result<size_t> readCompressed(char* buf, size_t size) {
    size_t n = size_t(std::min<uint64_t>(size, compressedLeft_));
    if (n == 0) return {0, {}};
    if (base::Error err = file_->readAt(next_, buf, n)) return {0, err};
    next_ += n;
    compressedLeft_ -= n;
    return {n, {}};
  }

  uint64_t compressedLeft() const { return compressedLeft_; }

 private:
  base::Error finish() {
    if (produced_ != expectedSize_) {
      return base::Error::New(base::format("size mismatch: %d bytes, the directory states %d", produced_, expectedSize_));
    }
    if (crc_ != expectedCrc_) {
      return base::Error::New(base::format("CRC-32 mismatch: %08X, the directory states %08X", crc_, expectedCrc_));
    }
    finished_ = true;
    return {};
  }

  std::shared_ptr<const ArchiveFile> file_;
  uint64_t next_;
  uint64_t compressedLeft_;
  uint64_t expectedSize_;
  uint32_t expectedCrc_;
  uint64_t produced_ = 0;
  uint32_t crc_ = 0;
  bool finished_ = false;
  base::Error failed_;
};

class StoredStream final : public CheckedStream {
 public:
  using CheckedStream::CheckedStream;

 protected:
  base::Result<size_t> produce(char* buf, size_t size) override { return readCompressed(buf, size); }
};

class DeflatedStream final : public CheckedStream {
 public:
  DeflatedStream(std::shared_ptr<const ArchiveFile> file, const ZipEntry& entry, uint64_t dataOffset)
      : CheckedStream(std::move(file), entry, dataOffset),
        inputSize_(size_t(std::min<uint64_t>(kInputChunk, std::max<uint64_t>(entry.compressedSize, 1)))),
        input_(new char[inputSize_]) {}  // not zeroed: every byte used is read first

  ~DeflatedStream() override {
    if (initialised_) inflateEnd(&z_);
  }

  base::Error init() {
    std::memset(&z_, 0, sizeof z_);
    // Negative window bits: raw deflate data, as ZIP stores it.
    if (inflateInit2(&z_, -MAX_WBITS) != Z_OK) return base::Error::New("inflate: out of memory");
    initialised_ = true;
    return {};
  }

 protected:
  base::Result<size_t> produce(char* buf, size_t size) override {
    if (ended_ || size == 0) return {0, {}};
    size = std::min<size_t>(size, UINT_MAX);
    for (;;) {
      if (z_.avail_in == 0 && compressedLeft() > 0) {
        auto [n, err] = readCompressed(input_.get(), inputSize_);
        if (err) return {0, err};
        z_.next_in = reinterpret_cast<Bytef*>(input_.get());
        z_.avail_in = uInt(n);
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf);
      z_.avail_out = uInt(size);
      uInt inputBefore = z_.avail_in;
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t n = size - z_.avail_out;
      if (rc == Z_BUF_ERROR && n == 0 && z_.avail_in == inputBefore && inputBefore > 0) {
        // Input and room but no progress: never loop on it.
        return {0, base::Error::New("damaged compressed data")};
      }
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return {n, {}};
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return {0, base::Error::New(base::format("damaged compressed data (%s)", z_.msg ? z_.msg : zError(rc)))};
      }
      if (n > 0) return {n, {}};
      // No output although there was room: inflate needs input, and there is none left.
      if (z_.avail_in == 0 && compressedLeft() == 0) {
        return {0, base::Error::New("compressed data ends early")};
      }
    }
  }

 private:
  size_t inputSize_;
  std::unique_ptr<char[]> input_;
  z_stream z_{};
  bool initialised_ = false;
  bool ended_ = false;
};

}  // namespace

base::Result<std::unique_ptr<EntryStream>> openEntryStream(std::shared_ptr<const ArchiveFile> file,
                                                           const ZipEntry& entry, uint64_t dataEnd) {
  if (entry.flags & (kFlagEncrypted | kFlagStrongEncryption)) {
    return {nullptr, base::Error::New("encrypted entries are not supported")};
  }
  if (entry.method != kMethodStored && entry.method != kMethodDeflated) {
    return {nullptr, base::Error::New(base::format("unsupported compression method %d", entry.method))};
  }
  if (!fitsWithin(entry.localHeaderOffset, kLocalHeaderSize, dataEnd)) {
    return {nullptr, base::Error::New("local header lies outside the archive data")};
  }
  char header[kLocalHeaderSize];
  if (base::Error err = file->readAt(entry.localHeaderOffset, header, sizeof header)) return {nullptr, err};
  if (le32(header) != kLocalHeaderSignature) {
    return {nullptr, base::Error::New("bad local header")};
  }
  // The local name and extra field may differ from the central ones (ZIP64
  // extras, for one); only their lengths matter here. Sizes and CRC-32 come
  // from the central directory, since with a data descriptor the local ones are zero.
  uint64_t dataOffset = entry.localHeaderOffset + kLocalHeaderSize + le16(header + 26) + le16(header + 28);
  if (!fitsWithin(dataOffset, entry.compressedSize, dataEnd)) {
    return {nullptr, base::Error::New("entry data runs past the end of the archive data")};
  }
  if (entry.method == kMethodStored) {
    if (entry.compressedSize != entry.uncompressedSize) {
      return {nullptr, base::Error::New("stored entry with differing sizes")};
    }
    return {std::make_unique<StoredStream>(std::move(file), entry, dataOffset), {}};
  }
  auto stream = std::make_unique<DeflatedStream>(std::move(file), entry, dataOffset);
  if (base::Error err = stream->init()) return {nullptr, err};
  return {std::move(stream), {}};
}

}  // namespace ziparchive
