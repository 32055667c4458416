// The second half of writing an update, while the application is down and
// its waiting files have been confirmed (waiting_check.h): only moves. Each
// staged file replaces its target in one move from its room (MoveFileEx
// with MOVEFILE_REPLACE_EXISTING), so that a file holds its old or its new
// content, never neither; files are put in place, logged and reported in
// archive order, as if written one at a time (the bar from
// kWritingProgressEnd to kPlacingProgressEnd), and each per-user copy
// follows its file.
//
// A freshly written file is often held for a moment by a scanner, an
// indexer or a sync client, and a held file can be neither moved nor
// replaced. A refused move is therefore tried again only after the files
// behind it, and the files refused share the rounds of retries (10
// attempts, 100 ms apart: procedureTiming), so that many held files cost
// one retry window, not one each. A file refused to the last (a program
// that did not end holds it) is skipped and logged, its old content kept.
//
// Each file is moved only while it is still the one written and looked at
// (base::moveIfUnchanged): one gone or changed since the look (a scanner's
// late quarantine) is written again from the archive, with the look's log
// line, and moved. Once the moves have begun they all run: a file that
// still cannot be placed keeps its old content, and the others are placed.
#pragma once

#include <string>

#include "base/error.h"
#include "updater/writing/staging.h"

namespace updater {

// Where the bar stands once every file is in place.
inline constexpr int kPlacingProgressEnd = 95;

// Puts the staged files in place and returns the staged updater's path (""
// when the archive holds none), also together with an error once it is
// there, so that the caller can remove it. Files that kept their old content
// for any reason but being in use are logged ("[UpdateDiag] move_failed
// file=... destination=... error=...") and make the error, which names the
// first of them in archive order ("解压 <name> 失败: ...", "暂存更新器失败:
// ...") and, when there are more, how many ("3 个文件保留了旧内容, 第一个:
// ...").
base::Result<std::string> placeUpdate(StagedUpdate& staged);

// The error's text says a file is in use or access is denied (the system's
// US-English texts of errors 32 and 5).
bool isFileLockedError(const base::Error& err);

}  // namespace updater
