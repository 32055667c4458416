// The first half of writing an update, done while the application still
// runs: every file the update writes is written into its temporary file
// beside its target ("<target>.tmp"; the new updater's is
// "updater.exe.<id>.pending.tmp"), each entry's CRC-32 and size checked as
// it is written, flushed to the disk and closed; the per-user copies alike.
// Whatever fails here fails before anything is stopped, and leaves the
// folders as they were: every temporary file and folder made is removed.
// The second half, while the application is down, only moves the files
// into place (placing.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/writing/plan.h"

namespace updater {

// How many written files are flushed and closed at once, on threads of
// their own, while the next ones are written; it bounds the handles an
// update holds whatever the archive holds.
inline constexpr size_t kFilesInFlight = 32;

struct StagedFile {
  enum class State {
    staged,      // its temporary file is written, ready to be moved
    superseded,  // a later entry goes to the same file (read and checked only)
    inUse,       // its temporary file could not be made: held by someone
  };
  size_t entry = 0;  // index into the archive's entries
  State state = State::staged;
  base::Error inUseError;         // why, for inUse
  bool temporary = false;         // its temporary file (dest + ".tmp") is there
  bool appDataTemporary = false;  // the per-user copy's (appDataTarget + ".tmp") is there
};

// What staging leaves for the placing: the plan and, in archive order, each
// file entry's state. Temporary files still there when it goes (an update
// that ended before every file was placed) are removed.
class StagedUpdate {
 public:
  StagedUpdate() = default;
  ~StagedUpdate();
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;

  const Placement& placement(const StagedFile& f) const { return *plan.placements[f.entry]; }
  // Removes the file's temporary files still there.
  void removeTemporaries(StagedFile& f) const;

  ExtractionPlan plan;
  std::vector<StagedFile> files;  // one for each of plan.files
};

struct StagingOptions {
  // Each file flushed to the disk before it is closed; the benchmark alone
  // leaves that out, to show what it costs.
  bool flush = true;
};

// Stages the archive's files over destDir. Before anything is written: the
// archive opens ("打开 zip 失败: ...") and holds something to write ("zip 文件为空"),
// every name can be written as it stands (plan.h), and the volume has room
// for every new file at once, the per-user copies and a margin
// ("磁盘空间不足: 更新需要 3.4 MB, 可用 0.9 MB"). A write that fails gives the
// error of its entry ("解压 <name> 失败: ...", "暂存更新器失败: ..."); a file
// whose temporary file someone holds is not written but noted in use.
base::Result<std::unique_ptr<StagedUpdate>> stageUpdate(const std::string& zipPath, const std::string& destDir,
                                                        const StagingOptions& options = {});

// Removes the staged updaters ("updater.exe.<id>.pending" and their
// temporary files) that updaters which no longer run left in the folder.
void removeStalePendingUpdaters(const std::string& destDir);

}  // namespace updater
