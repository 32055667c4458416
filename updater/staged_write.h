// Writing one archive entry over a file so that the file always holds
// either its old or its new content: the entry goes into "<dest>.tmp"
// beside it, which then replaces the file in one move. The two halves are
// apart so that the temporary file can be closed elsewhere in between
// (closing is where an on-access scanner makes the writer wait).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "base/files.h"
#include "updater/archive/zip_reader.h"

namespace updater {

// Opens the content stream of one archive entry (a fresh stream each call).
using EntryOpener = std::function<base::Result<std::unique_ptr<ziparchive::EntryStream>>()>;

// The step of a write through a temporary file that failed. Callers need
// it to tell a file in use from a folder that refuses writing: the same
// "access denied" means the one when the replacing move is refused and the
// other when the temporary file cannot even be created.
enum class WriteStep {
  none,             // no failure
  openEntry,        // the archive entry could not be opened
  createTemporary,  // dest + ".tmp" could not be created or truncated
  copy,             // reading the entry or writing the temporary file failed
  replace,          // the move over dest was refused
};

// Opens the entry and streams it into dest + ".tmp" (created or truncated),
// which is left open in `*written`: whoever holds it closes it and then
// calls putInPlace. On failure the temporary file is closed and removed
// (when it was made), and the result names the failed step.
base::Result<WriteStep> writeTemporary(const EntryOpener& entry, const std::string& dest,
                                       std::unique_ptr<base::FileWriter>* written);

// Moves the closed dest + ".tmp" over dest (replaceWithRetry). On failure
// the temporary file is removed and dest keeps its old content.
base::Result<WriteStep> putInPlace(const std::string& dest);

// Both halves on the calling thread: writeTemporary, close, putInPlace.
base::Result<WriteStep> writeThroughTemporary(const EntryOpener& entry, const std::string& dest);

using MoveFunction = std::function<base::Error(const std::string& from, const std::string& to)>;

// The replacing move, tried again (procedureTiming: up to 10 attempts,
// 100 ms apart) while it fails with access denied or a sharing violation:
// virus scanners and indexers often hold a freshly written file for a
// moment. A read-only attribute of `to` that refused the first attempt is
// cleared, and the second attempt follows at once. The last attempt's
// error is returned.
base::Error replaceWithRetry(const std::string& from, const std::string& to,
                             const MoveFunction& move = base::replaceFile);

}  // namespace updater
