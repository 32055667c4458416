// The look at the waiting files before the first move, once the application
// has stopped. They waited for seconds or minutes while the application and
// whatever else runs went on: a scanner may have put one in quarantine, a
// cleaner removed it, a program written into it. Each is confirmed as the
// one written (its stamp: the same file, size and write time) from a
// listing of its folder in the room, each folder listed once, without
// reading the file again. A file gone or changed is written again from the
// archive, with the folders it waits in and a log line; where that cannot
// be done nothing may be moved, so that no mix of versions comes of it.
#pragma once

#include "base/error.h"
#include "updater/writing/staging.h"

namespace updater {

// Confirms every waiting file of `staged`, writing again (and flushing)
// those gone or changed ("[UpdateDiag] waiting_file_rewritten ..."). The
// error of the first file that cannot be written again
// ("解压 <name> 失败: 等待中的文件已被删除或更改，且无法重新写入: ...");
// the caller then moves nothing. A per-user copy that cannot be written
// again is only not made.
base::Error confirmWaitingFiles(StagedUpdate& staged);

// Writes files[k]'s waiting file (with `userCopy` its per-user copy's) again
// from the archive, which stays open for this, with the folders of the room
// it waits in, flushed as the first time, and takes its new stamp; logs
// "[UpdateDiag] waiting_file_rewritten file=... path=... reason=<why>". What
// is in its place goes first (a link as the link): whoever changed it may
// hold it. The look calls it, and so does the placing for a file gone or
// changed at its move.
base::Error writeWaitingFileAgain(StagedUpdate& staged, size_t k, bool userCopy, const char* why);

}  // namespace updater
