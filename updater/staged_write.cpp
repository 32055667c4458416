#include "updater/staged_write.h"

#include <vector>

#include "updater/timing.h"

namespace updater {

namespace {

// Large enough that a big entry is copied in few system calls; small enough
// that the updater's memory stays flat whatever the archive holds.
constexpr size_t kCopyBufferSize = 256 * 1024;

base::Error copyStream(ziparchive::EntryStream& in, base::FileWriter& out) {
  std::vector<char> buffer(kCopyBufferSize);
  for (;;) {
    auto n = in.read(buffer.data(), buffer.size());
    if (!n.ok()) return n.err;
    if (n.value == 0) return {};
    if (base::Error err = out.write(buffer.data(), n.value)) return err;
  }
}

}  // namespace

base::Result<WriteStep> writeThroughTemporary(const EntryOpener& entry, const std::string& dest) {
  auto stream = entry();
  if (!stream.ok()) return {WriteStep::openEntry, stream.err};

  const std::string tmp = dest + ".tmp";
  auto file = base::createFile(tmp);
  if (!file.ok()) return {WriteStep::createTemporary, file.err};
  base::Error copyErr = copyStream(*stream.value, *file.value);
  (void)file.value->close();  // a failed close shows up at the move or not at all
  if (copyErr) {
    (void)base::removeFile(tmp);
    return {WriteStep::copy, copyErr};
  }

  auto info = base::fileInfo(dest);
  if (info.ok() && info.value.readOnly) (void)base::clearReadOnly(dest);

  if (base::Error err = replaceWithRetry(tmp, dest)) {
    (void)base::removeFile(tmp);
    return {WriteStep::replace, err};
  }
  return {WriteStep::none, {}};
}

base::Error replaceWithRetry(const std::string& from, const std::string& to, const MoveFunction& move) {
  const ProcedureTiming& timing = procedureTiming();
  base::Error err;
  for (int attempt = 1;; ++attempt) {
    err = move(from, to);
    if (!err) return {};
    bool transient = base::isAccessDeniedError(err) || base::isSharingViolationError(err);
    if (!transient || attempt >= timing.lockedRetryAttempts) return err;
    pauseFor(timing.lockedRetryPause);
  }
}

}  // namespace updater
