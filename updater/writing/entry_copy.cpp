#include "updater/writing/entry_copy.h"

#include <memory>

namespace updater {

namespace {

// Large enough that a big entry is copied in few system calls; small enough
// that the updater's memory stays flat whatever the archive holds.
constexpr size_t kCopyBufferSize = 256 * 1024;

template <class Sink>
base::Error pump(ziparchive::EntryStream& in, const Sink& sink, const CopyProgress& progress) {
  // Not zeroed: clearing 256 KiB for every file of an update is no small
  // part of the work when most files are smaller than that.
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  for (;;) {
    auto n = in.read(buffer.get(), kCopyBufferSize);
    if (!n.ok()) return n.err;
    if (n.value == 0) return {};
    if (base::Error err = sink(buffer.get(), n.value)) return err;
    if (progress) progress(n.value);
  }
}

}  // namespace

base::Error copyEntry(ziparchive::EntryStream& in, base::FileWriter& out, const CopyProgress& progress) {
  return pump(in, [&](const char* data, size_t size) { return out.write(data, size); }, progress);
}

base::Error readToEnd(ziparchive::EntryStream& in, const CopyProgress& progress) {
  return pump(in, [](const char*, size_t) { return base::Error(); }, progress);
}

}  // namespace updater
