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

}  // namespace

base::Result<WriteStep> writeTemporary(const EntryOpener& entry, const std::string& dest,
                                       std::unique_ptr<base::FileWriter>* written) {
  auto stream = entry();
  if (!stream.ok()) return {WriteStep::openEntry, stream.err};

  const std::string tmp = dest + ".tmp";
  auto file = base::createFile(tmp);
  if (!file.ok()) return {WriteStep::createTemporary, file.err};
  if (base::Error err = copyStream(*stream.value, *file.value)) {
    // Closed first: Windows removes no file that is still open.
    (void)file.value->close();
    (void)base::removeFile(tmp);
    return {WriteStep::copy, err};
  }
  *written = std::move(file.value);
  return {WriteStep::none, {}};
}

base::Result<WriteStep> putInPlace(const std::string& dest) {
  const std::string tmp = dest + ".tmp";
  if (base::Error err = replaceWithRetry(tmp, dest)) {
    (void)base::removeFile(tmp);
    return {WriteStep::replace, err};
  }
  return {WriteStep::none, {}};
}

base::Result<WriteStep> writeThroughTemporary(const EntryOpener& entry, const std::string& dest) {
  std::unique_ptr<base::FileWriter> written;
  if (auto step = writeTemporary(entry, dest, &written); !step.ok()) return step;
  (void)written->close();  // a failed close shows up at the move or not at all
  return putInPlace(dest);
}

base::Error replaceWithRetry(const std::string& from, const std::string& to, const MoveFunction& move) {
  const ProcedureTiming& timing = procedureTiming();
  base::Error err;
  for (int attempt = 1;; ++attempt) {
    err = move(from, to);
    if (!err) return {};
    bool transient = base::isAccessDeniedError(err) || base::isSharingViolationError(err);
    if (!transient || attempt >= timing.lockedRetryAttempts) return err;
    // A read-only target refuses the move with "access denied" as well. Its
    // attributes are asked for only now, after a refusal: on Windows that
    // question costs a file system call, which every file would pay.
    if (attempt == 1 && base::isAccessDeniedError(err)) {
      auto info = base::fileInfo(to);
      if (info.ok() && info.value.readOnly && !base::clearReadOnly(to)) continue;
    }
    pauseFor(timing.lockedRetryPause);
  }
}

}  // namespace updater
