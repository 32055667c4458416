#include "updater/staged_write.h"

#include <memory>

#include "updater/timing.h"

namespace updater {

namespace {

// Large enough that a big entry is copied in few system calls; small enough
// that the updater's memory stays flat whatever the archive holds.
constexpr size_t kCopyBufferSize = 256 * 1024;

base::Error copyStream(ziparchive::EntryStream& in, base::FileWriter& out) {
  // Not zeroed: clearing 256 KiB for every file of an update is no small
  // part of the work when most files are smaller than that.
  std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
  for (;;) {
    auto n = in.read(buffer.get(), kCopyBufferSize);
    if (!n.ok()) return n.err;
    if (n.value == 0) return {};
    if (base::Error err = out.write(buffer.get(), n.value)) return err;
  }
}

// The replacing move. The target's attributes are asked for only when the
// move has been refused: on Windows that question is one more file system
// call per file, and a read-only target, which refuses the move with
// "access denied", is rare. When the first move was refused for a lock,
// the retries follow.
base::Error replaceTarget(const std::string& tmp, const std::string& dest) {
  base::Error err = base::replaceFile(tmp, dest);
  if (!err) return {};
  if (base::isAccessDeniedError(err)) {
    auto info = base::fileInfo(dest);
    if (info.ok() && info.value.readOnly) (void)base::clearReadOnly(dest);
  } else if (!base::isSharingViolationError(err)) {
    return err;
  }
  return replaceWithRetry(tmp, dest);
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

  if (base::Error err = replaceTarget(tmp, dest)) {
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
