// What extraction does with each entry of the archive, worked out from the
// central directory alone: the decoded name, whether the entry is left out
// (a control file, or a path that leaves the folder), where it goes, and how
// many entries count for the progress. Extraction follows the plan, and the
// check before an update reads and measures exactly the entries it names.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "updater/archive/zip_reader.h"

namespace updater {

// A folder that targets must lie inside, judged on the full paths the
// system resolves them to. The folder's own full path is worked out once,
// not again for every entry.
class FolderBounds {
 public:
  explicit FolderBounds(const std::string& dir);

  // Inside the folder, or the folder itself.
  bool holds(const std::string& target) const { return !resolve(target).empty(); }

  // Inside the folder, not the folder itself: where a file may be written.
  // A file at the folder's own path would be written through
  // "<folder>.tmp", which lies beside the folder, outside it.
  bool holdsFile(const std::string& target) const;

 private:
  // The target's full path with a trailing separator; "" when it is not inside.
  std::string resolve(const std::string& target) const;

  std::string prefix_;  // "" when the folder's full path is not known: nothing is inside
};

// Where an entry goes: its decoded name and its target in the folder.
struct Placement {
  std::string name;
  std::string target;         // for the updater entry its place in the folder, not where it is staged
  bool updaterEntry = false;  // the new updater: staged under a name of its own
  // Where the per-user copy goes (a folder entry: the folder made there);
  // "" when the entry has none.
  std::string appDataTarget;
};

struct ExtractionPlan {
  // One per entry of the archive; nothing for an entry that is left out.
  std::vector<std::optional<Placement>> placements;
  // The file entries that are written (the updater entry among them), as
  // indexes into the entries, in archive order.
  std::vector<size_t> files;
  // The entries that count for the progress (N): files that are not
  // control files, or are the updater entry, judged on the names as stored.
  int counted = 0;
};

// The plan of the update archive's entries over destDir, with the per-user
// folder when it is in use (resolveAppDataDir); the error "zip 文件为空" when
// no entry counts.
base::Result<ExtractionPlan> planExtraction(const std::vector<ziparchive::ZipEntry>& entries,
                                            const std::string& destDir);

// Where the new updater waits for the helper that puts it in place:
// "updater.exe.<process id>.pending" in the folder.
std::string stagedUpdaterPath(const std::string& destDir);

}  // namespace updater
