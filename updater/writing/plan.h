// What the writing of an update does with each entry of the archive, worked
// out from the central directory alone, before anything is written: the
// decoded name, whether the entry is left out (entry_rules.h), where it
// goes, which entries are the same file as Windows sees names (the later
// wins), and the names that cannot be written as they stand: refused names,
// a file where a folder must go. Staging and placing follow the plan.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/archive/zip_reader.h"

namespace updater {

// What becomes of an entry. Its paths are worked out again when they are
// needed (ExtractionPlan::target and the others): an archive of many
// thousands of entries then costs little more than their names.
struct Placement {
  std::string name;           // decoded
  bool updaterEntry = false;  // the new updater: staged under a name of its own
  bool userCopy = false;      // it has a per-user copy (appDataTarget)
  // A later entry goes to the same file: this one is read and checked as
  // every entry is, but not written; it counts as written when its turn
  // comes, as it would when written one at a time and then replaced.
  bool superseded = false;
};

struct ExtractionPlan {
  // One per entry of the archive; nothing for an entry that is left out.
  std::vector<std::optional<Placement>> placements;
  // The file entries (the updater entry among them, superseded ones too), as
  // indexes into the entries, in archive order.
  std::vector<size_t> files;
  // The entries that count for the progress (N): files that are not
  // control files, or are the updater entry, judged on the names as stored.
  int counted = 0;
  std::string destDir;
  // The per-user folder in use (resolveAppDataDir), or "".
  std::string appDataDir;
  std::string stagedUpdater;  // stagedUpdaterPath(destDir)

  // The entry's place in the folder (for the updater entry too).
  std::string target(const Placement& p) const;
  // Where the entry's file goes: the target, or for the updater entry the
  // staged updater path.
  std::string dest(const Placement& p) const;
  // Where the per-user copy goes (a folder entry: the folder made there);
  // "" when the entry has none.
  std::string appDataTarget(const Placement& p) const;
};

// The plan of the update archive's entries over destDir, with the per-user
// folder in use, `appDataDir` (resolveAppDataDir; "" for none). Errors:
// "zip 文件为空" when no entry counts; for the first entry in archive order
// whose name cannot be written as it stands, the error writing it would
// give (entryError(): "解压 <name> 失败: ..." or "暂存更新器失败: ...").
base::Result<ExtractionPlan> planExtraction(const std::vector<ziparchive::ZipEntry>& entries,
                                            const std::string& destDir, const std::string& appDataDir);

// The error of a failed write of the entry: "暂存更新器失败: <cause>" for the
// updater entry, "解压 <name> 失败: <cause>" for any other.
base::Error entryError(const Placement& p, const base::Error& cause);

}  // namespace updater
