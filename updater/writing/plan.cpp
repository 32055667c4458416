#include "updater/writing/plan.h"

#include <unordered_map>

#include "base/files.h"
#include "base/format.h"
#include "updater/appdata.h"
#include "updater/archive/zip_name.h"
#include "updater/paths.h"
#include "updater/writing/entry_rules.h"

namespace updater {

namespace {

bool holdsEntry(const FolderBounds& folder, const ziparchive::ZipEntry& e, const std::string& target) {
  return e.isDirectory ? folder.holds(target) : folder.holdsFile(target);
}

// Nothing when the entry is left out or would land outside the folder; the
// error of a name that names no plain file, wherever it would land.
base::Result<std::optional<Placement>> placeEntry(const ziparchive::ZipEntry& e, const std::string& destDir,
                                                  const FolderBounds& folder, const std::string& appDataDir,
                                                  const FolderBounds& appData) {
  Placement p;
  p.name = ziparchive::decodeZipFileName(e.name);
  p.updaterEntry = isUpdaterArchiveFile(p.name);
  if (shouldSkipFile(p.name) && !p.updaterEntry) return {};
  // Before the containment test: Windows resolves a device name to the
  // device, outside the folder, and a colon to another file's stream, while
  // a file system that takes them as they are would write a file nobody
  // can remove. Either way the archive is not what its maker meant.
  if (std::string problem = nameProblem(cleanPath(p.name)); !problem.empty()) {
    return {{}, entryError(p, base::Error::New("无效的文件名: " + problem))};
  }
  p.target = joinPath(destDir, p.name);
  if (!holdsEntry(folder, e, p.target)) return {};
  // The running updater cannot overwrite its own file; the new one waits
  // under a name of its own until the helper moves it into place.
  if (!e.isDirectory) p.dest = p.updaterEntry ? stagedUpdaterPath(destDir) : p.target;
  // The same name can stay inside the application folder and still climb
  // out of the per-user folder ("db/../../<app folder name>/x" when the two
  // lie at different depths), so it is checked against that folder too.
  if (!appDataDir.empty() && !p.updaterEntry && isAppDataSyncable(p.name, e.isDirectory)) {
    std::string copy = joinPath(appDataDir, p.name);
    if (holdsEntry(appData, e, copy)) p.appDataTarget = std::move(copy);
  }
  return {std::move(p), {}};
}

// The parent of a full path; "" at the top.
std::string parentOf(const std::string& full) {
  size_t sep = full.find_last_of("\\/");
  return sep == std::string::npos ? "" : full.substr(0, sep);
}

// The names the entries claim in the folder, as the file system compares
// them (base::fileNameKey), in archive order: the file each writes, its
// temporary file, and the folders on the way to it. A name claimed as a
// file by a later entry is taken over by it; any other second claim on a
// name is a conflict of the later entry with the earlier one.
class NameClaims {
 public:
  NameClaims(std::vector<std::optional<Placement>>& placements, const std::string& folderFull)
      : placements_(placements), folderFull_(folderFull) {}

  // The conflict of entry j, or no error.
  base::Error claim(size_t j, const ziparchive::ZipEntry& e) {
    Placement& p = *placements_[j];
    auto full = base::fullPath(e.isDirectory ? p.target : p.dest);
    if (!full.ok()) return entryError(p, full.err);
    for (std::string folder = e.isDirectory ? full.value : parentOf(full.value); folder.size() > folderFull_.size();
         folder = parentOf(folder)) {
      if (folder == lastFolder_) break;  // entries come folder by folder: the rest is claimed
      if (base::Error err = claimName(j, folder, Kind::folder)) return err;
    }
    if (e.isDirectory) return {};
    lastFolder_ = parentOf(full.value);
    if (base::Error err = claimName(j, full.value, Kind::file)) return err;
    return claimName(j, full.value + ".tmp", Kind::temporary);
  }

 private:
  enum class Kind { file, folder, temporary };
  struct Claim {
    size_t entry;
    Kind kind;
  };

  base::Error claimName(size_t j, const std::string& full, Kind kind) {
    auto [it, added] = claims_.emplace(base::fileNameKey(full), Claim{j, kind});
    if (added) return {};
    Claim& earlier = it->second;
    if (earlier.kind == kind) {
      // The same file again: the later entry wins. The same temporary file
      // is that file's; the same folder is no conflict.
      if (kind == Kind::file && earlier.entry != j) placements_[earlier.entry]->superseded = true;
      earlier.entry = j;
      return {};
    }
    const Placement& other = *placements_[earlier.entry];
    const bool temporary = kind == Kind::temporary || earlier.kind == Kind::temporary;
    return entryError(*placements_[j],
                      base::Error::New(temporary ? base::format("与 %s 冲突: 一个是另一个的临时文件", other.name)
                                                 : base::format("与 %s 冲突: 同一名称既是文件又是文件夹", other.name)));
  }

  std::vector<std::optional<Placement>>& placements_;
  const std::string folderFull_;
  std::string lastFolder_;
  std::unordered_map<std::string, Claim> claims_;
};

}  // namespace

base::Error entryError(const Placement& p, const base::Error& cause) {
  if (p.updaterEntry) return base::Error::Wrap("暂存更新器失败: ", cause);
  return base::Error::Wrap(base::format("解压 %s 失败: ", p.name), cause);
}

base::Result<ExtractionPlan> planExtraction(const std::vector<ziparchive::ZipEntry>& entries,
                                            const std::string& destDir) {
  ExtractionPlan plan;
  plan.appDataDir = resolveAppDataDir(destDir);
  const std::string& appDataDir = plan.appDataDir;
  const FolderBounds folder(destDir);
  const FolderBounds appData(appDataDir);
  plan.placements.reserve(entries.size());
  base::Error refused;  // the first name that names no plain file
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Counted on the names as stored: the total only scales the progress.
    if (!e.isDirectory && (!shouldSkipFile(e.name) || isUpdaterArchiveFile(e.name))) ++plan.counted;
    auto placed = placeEntry(e, destDir, folder, appDataDir, appData);
    if (!placed.ok() && !refused) refused = placed.err;
    plan.placements.push_back(std::move(placed.value));
    if (!e.isDirectory && plan.placements.back()) plan.files.push_back(i);
  }
  if (plan.counted == 0) return {{}, base::Error::New("zip 文件为空")};
  if (refused) return {{}, refused};

  auto folderFull = base::fullPath(destDir);
  NameClaims claims(plan.placements, folderFull.value);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!plan.placements[i]) continue;
    if (base::Error err = claims.claim(i, entries[i])) return {{}, err};
  }
  return {std::move(plan), {}};
}

}  // namespace updater
