#include "updater/writing/placing.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "base/files.h"
#include "updater/appdata.h"
#include "updater/log.h"
#include "updater/timing.h"
#include "updater/ui.h"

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
    base::Error err = placeAll();
    // A file tried again after the ones behind it is skipped later than
    // they are placed; the log names the skipped files in archive order.
    std::sort(skipped_.begin(), skipped_.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [file, why] : skipped_) {
      const Placement& p = staged_.placement(staged_.files[file]);
      logMsg("[UpdateDiag] extract_skipped_locked file=%q destination=%q error=%q", p.name, staged_.plan.target(p),
             why);
    }
    return {stagedPath_, err};
  }

 private:
  struct Move {
    size_t file;  // into staged_.files
    bool userCopy;
  };

  base::Error placeAll() {
    // From here on the folders the update made hold placed files.
    staged_.rooms->noteMovesBegin();
    if (staged_.userRooms) staged_.userRooms->noteMovesBegin();
    for (size_t k = 0; k < staged_.files.size(); ++k) {
      StagedFile& f = staged_.files[k];
      if (f.state == StagedFile::State::superseded) {
        // Written and replaced again by the later entry, one at a time.
        counted();
      } else if (base::Error err = tryMove({k, false}, 1)) {
        return err;
      }
    }
    for (int attempt = 2; !waiting_.empty() && attempt <= timing_.lockedRetryAttempts; ++attempt) {
      pauseFor(timing_.lockedRetryPause);
      std::vector<Move> round;
      round.swap(waiting_);
      for (const Move& m : round) {
        if (base::Error err = tryMove(m, attempt)) return err;
      }
    }
    return {};
  }

  // One attempt at a move; a refusal that may pass waits for the next
  // round, until the last.
  base::Error tryMove(const Move& m, int attempt) {
    StagedFile& f = staged_.files[m.file];
    const Placement& p = staged_.placement(f);
    const std::string to = m.userCopy ? staged_.plan.appDataTarget(p) : staged_.plan.dest(p);
    const std::string from = m.userCopy ? staged_.userWaitingPath(m.file) : staged_.waitingPath(m.file);
    bool& present = m.userCopy ? f.userWaiting : f.waiting;
    if (m.userCopy && keepsUserCopy(to)) {
      // The user's own file appeared since the staging.
      (void)base::removeFile(from);
      present = false;
      return {};
    }
    base::Error err = base::replaceFile(from, to);
    // Windows refuses to replace a read-only file with "access denied" as
    // well. Its attributes are asked for only after a refusal: asking costs
    // a file system call, which every file would pay.
    if (err && attempt == 1 && base::isAccessDeniedError(err)) {
      auto info = base::fileInfo(to);
      if (info.ok() && info.value.readOnly && !base::clearReadOnly(to)) err = base::replaceFile(from, to);
    }
    if (!err) {
      present = false;
      if (!m.userCopy) placed(m.file);
      return {};
    }
    if (mayPass(err) && attempt < timing_.lockedRetryAttempts) {
      waiting_.push_back(m);
      return {};
    }
    if (m.userCopy) {
      // A per-user copy that cannot be made is only not made.
      (void)base::removeFile(from);
      present = false;
      return {};
    }
    if (p.updaterEntry || !(mayPass(err) || isFileLockedError(err))) return entryError(p, err);
    skipped(m.file, err);
    return {};
  }

  // A file in place: its per-user copy follows, and it counts.
  void placed(size_t file) {
    StagedFile& f = staged_.files[file];
    const Placement& p = staged_.placement(f);
    if (p.updaterEntry) stagedPath_ = staged_.plan.stagedUpdater;
    if (f.userWaiting) (void)tryMove({file, true}, 1);
    counted();
  }

  void counted() {
    ++written_;
    const int percent =
        kWritingProgressEnd + ((kPlacingProgressEnd - kWritingProgressEnd) * written_) / staged_.plan.counted;
    postUIUpdate(percent, "updater.extractProgress", percent);
  }

  // A file in use: its old content stays, and so does the per-user copy.
  void skipped(size_t file, const base::Error& err) {
    skipped_.emplace_back(file, err);
    staged_.removeWaiting(file);
  }

  StagedUpdate& staged_;
  const ProcedureTiming& timing_;
  std::vector<Move> waiting_;  // refused moves, in archive order, for the next round
  std::vector<std::pair<size_t, base::Error>> skipped_;  // files in use, and why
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
