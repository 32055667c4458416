#include "updater/writing/placing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "updater/appdata.h"
#include "updater/log.h"
#include "updater/timing.h"
#include "updater/ui.h"
#include "updater/writing/waiting_check.h"

namespace updater {

namespace {

// A move that someone may let go of in a moment: a scanner's or indexer's
// open handle (sharing violation) or a file Windows will not replace while
// it is open or running (access denied, also a read-only target).
bool mayPass(const base::Error& err) { return base::isAccessDeniedError(err) || base::isSharingViolationError(err); }

class Placing {
 public:
  explicit Placing(StagedUpdate& staged) : staged_(staged), timing_(procedureTiming()) {}

  base::Result<std::string> run() {
    placeAll();
    // A file tried again after the ones behind it is skipped later than
    // they are placed; the log names the files in archive order.
    auto inArchiveOrder = [](const auto& a, const auto& b) { return a.first < b.first; };
    std::sort(skipped_.begin(), skipped_.end(), inArchiveOrder);
    for (const auto& [file, why] : skipped_) {
      const Placement& p = staged_.placement(staged_.files[file]);
      logMsg("[UpdateDiag] extract_skipped_locked file=%q destination=%q error=%q", p.name, staged_.plan.target(p),
             why);
    }
    std::sort(failed_.begin(), failed_.end(), inArchiveOrder);
    for (const auto& [file, why] : failed_) {
      const Placement& p = staged_.placement(staged_.files[file]);
      logMsg("[UpdateDiag] move_failed file=%q destination=%q error=%q", p.name, staged_.plan.target(p), why);
    }
    if (failed_.empty()) return {stagedPath_, {}};
    const auto& [first, why] = failed_.front();
    base::Error err = entryError(staged_.placement(staged_.files[first]), why);
    if (failed_.size() > 1) err = base::Error::Wrap(base::format("%d 个文件保留了旧内容, 第一个: ", failed_.size()), err);
    return {stagedPath_, err};
  }

 private:
  struct Move {
    size_t file;  // into staged_.files
    bool userCopy;
  };

  // Once the moves have begun they all run: a file that cannot be placed
  // keeps its old content and the others are placed all the same, so that
  // the folder ends as close to the new version as it can.
  void placeAll() {
    // From here on the folders the update made hold placed files.
    staged_.movesBegan = true;
    staged_.rooms->noteMovesBegin();
    if (staged_.userRooms) staged_.userRooms->noteMovesBegin();
    for (size_t k = 0; k < staged_.files.size(); ++k) {
      StagedFile& f = staged_.files[k];
      if (f.state == StagedFile::State::superseded) {
        // Written and replaced again by the later entry, one at a time.
        counted();
      } else {
        tryMove({k, false}, 1);
      }
    }
    for (int attempt = 2; !waiting_.empty() && attempt <= timing_.lockedRetryAttempts; ++attempt) {
      pauseFor(timing_.lockedRetryPause);
      std::vector<Move> round;
      round.swap(waiting_);
      for (const Move& m : round) tryMove(m, attempt);
    }
  }

  // The move of a waiting file that is still the one written. One gone or
  // changed since (a scanner's quarantine after the look) is written again
  // from the archive, once, and moved.
  base::StampedMove move(const Move& m, const std::string& from, const std::string& to) {
    StagedFile& f = staged_.files[m.file];
    base::StampedMove moved = base::moveIfUnchanged(from, to, m.userCopy ? f.userStamp : f.stamp);
    if (moved.outcome != base::StampedMove::missing && moved.outcome != base::StampedMove::changed) return moved;
    const char* why = moved.outcome == base::StampedMove::missing ? "missing" : "changed";
    if (base::Error err = writeWaitingFileAgain(staged_, m.file, m.userCopy, why)) {
      return {base::StampedMove::failed, err};
    }
    moved = base::moveIfUnchanged(from, to, m.userCopy ? f.userStamp : f.stamp);
    if (moved.outcome == base::StampedMove::missing || moved.outcome == base::StampedMove::changed) {
      return {base::StampedMove::failed, base::Error::New(base::format("等待中的文件在移动前又被删除或更改: %s", from))};
    }
    return moved;
  }

  // One attempt at a move; a refusal that may pass waits for the next
  // round, until the last.
  void tryMove(const Move& m, int attempt) {
    StagedFile& f = staged_.files[m.file];
    const Placement& p = staged_.placement(f);
    const std::string to = m.userCopy ? staged_.plan.appDataTarget(p) : staged_.plan.dest(p);
    const std::string from = m.userCopy ? staged_.userWaitingPath(m.file) : staged_.waitingPath(m.file);
    if (m.userCopy && keepsUserCopy(to)) {
      // The user's own file appeared since the staging.
      staged_.removeWaitingFile(m.file, true);
      return;
    }
    base::StampedMove moved = move(m, from, to);
    // Windows refuses to replace a read-only file with "access denied" as
    // well. Its attributes are asked for only after a refusal: asking costs
    // a file system call, which every file would pay.
    if (moved.outcome == base::StampedMove::failed && attempt == 1 && base::isAccessDeniedError(moved.err)) {
      auto info = base::fileInfo(to);
      if (info.ok() && info.value.readOnly && !base::clearReadOnly(to)) moved = move(m, from, to);
    }
    if (moved.outcome == base::StampedMove::moved) {
      (m.userCopy ? f.userWaiting : f.waiting) = false;
      if (!m.userCopy) placed(m.file);
      return;
    }
    const base::Error& err = moved.err;
    if (mayPass(err) && attempt < timing_.lockedRetryAttempts) {
      waiting_.push_back(m);
      return;
    }
    // A per-user copy that cannot be made is only not made; a file in use
    // is skipped; any other file keeps its old content, and says why.
    if (m.userCopy) {
      staged_.removeWaitingFile(m.file, true);
    } else if (!p.updaterEntry && (mayPass(err) || isFileLockedError(err))) {
      skipped_.emplace_back(m.file, err);
      staged_.removeWaiting(m.file);
    } else {
      failed_.emplace_back(m.file, err);
      staged_.removeWaiting(m.file);
    }
  }

  // A file in place: its per-user copy follows, and it counts.
  void placed(size_t file) {
    StagedFile& f = staged_.files[file];
    const Placement& p = staged_.placement(f);
    if (p.updaterEntry) stagedPath_ = staged_.plan.stagedUpdater;
    if (f.userWaiting) tryMove({file, true}, 1);
    counted();
  }

  void counted() {
    ++written_;
    const int percent =
        kWritingProgressEnd + ((kPlacingProgressEnd - kWritingProgressEnd) * written_) / staged_.plan.counted;
    postUIUpdate(percent, "updater.extractProgress", percent);
  }

  StagedUpdate& staged_;
  const ProcedureTiming& timing_;
  std::vector<Move> waiting_;  // refused moves, in archive order, for the next round
  // Files whose old content stays, and why: in use, or failed otherwise.
  std::vector<std::pair<size_t, base::Error>> skipped_;
  std::vector<std::pair<size_t, base::Error>> failed_;
  std::string stagedPath_;
  int written_ = 0;
};

}  // namespace

base::Result<std::string> placeUpdate(StagedUpdate& staged) { return Placing(staged).run(); }

bool isFileLockedError(const base::Error& err) {
  if (!err) return false;
  const std::string& m = err.message();
  return m.find("used by another process") != std::string::npos || m.find("being used") != std::string::npos ||
         m.find("Access is denied") != std::string::npos;
}

}  // namespace updater
