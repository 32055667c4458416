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
  const std::string cleaned = cleanPath(p.name);
  if (std::string problem = nameProblem(cleaned); !problem.empty()) {
    return {{}, entryError(p, base::Error::New("无效的文件名: " + problem))};
  }
  if (std::string room = reservedElement(cleaned); !room.empty()) {
    return {{}, entryError(p, base::Error::New("无效的文件名: 更新器自用的名称: " + room))};
  }
  if (!holdsEntry(folder, e, joinPath(destDir, p.name))) return {};
  // The same name can stay inside the application folder and still climb
  // out of the per-user folder ("db/../../<app folder name>/x" when the two
  // lie at different depths), so it is checked against that folder too.
  p.userCopy = !appDataDir.empty() && !p.updaterEntry && isAppDataSyncable(p.name, e.isDirectory) &&
               holdsEntry(appData, e, joinPath(appDataDir, p.name));
  return {std::move(p), {}};
}

// The names the entries claim in the folder, as the file system compares
// them (base::fileNameKey), in archive order: the file each writes and the
// folders on the way to it. A name claimed as a
// file by a later entry is taken over by it; any other second claim on a
// name is a conflict of the later entry with the earlier one.
//
// A claim keeps the hash of its name's key and where the name comes from,
// not the name: the name is worked out again when another one has the
// same hash, so that the hash only finds the names to compare.
class NameClaims {
 public:
  NameClaims(ExtractionPlan& plan, const std::vector<ziparchive::ZipEntry>& entries, const std::string& folderFull)
      : plan_(plan), entries_(entries), folderFull_(folderFull) {}

  // The conflict of entry j, or no error.
  base::Error claim(size_t j) {
    auto full = fullPathOf(j);
    if (!full.ok()) return entryError(*plan_.placements[j], full.err);
    const std::string& path = full.value;
    const bool isDirectory = entries_[j].isDirectory;
    for (size_t end = isDirectory ? path.size() : parentEnd(path, path.size()); end > folderFull_.size();
         end = parentEnd(path, end)) {
      // Entries come folder by folder: the rest is claimed.
      if (end == lastFolder_.size() && path.compare(0, end, lastFolder_) == 0) break;
      if (base::Error err = claimName(j, path, {end, Kind::folder})) return err;
    }
    if (isDirectory) return {};
    lastFolder_ = path.substr(0, parentEnd(path, path.size()));
    return claimName(j, path, {path.size(), Kind::file});
  }

 private:
  enum class Kind { file, folder };
  // A name within an entry's full path: its first `length` bytes.
  struct Name {
    size_t length;
    Kind kind;
  };
  struct Claim {
    size_t entry;
    Name name;
  };

  // Where the element ending at `end` of a full path begins, less its
  // separator; 0 at the top.
  static size_t parentEnd(const std::string& full, size_t end) {
    size_t sep = full.find_last_of("\\/", end == 0 ? 0 : end - 1);
    return sep == std::string::npos ? 0 : sep;
  }

  base::Result<std::string> fullPathOf(size_t j) const {
    const Placement& p = *plan_.placements[j];
    return base::fullPath(entries_[j].isDirectory ? plan_.target(p) : plan_.dest(p));
  }

  static std::string keyOf(const std::string& full, const Name& name) {
    return base::fileNameKey(full.substr(0, name.length));
  }

  base::Error claimName(size_t j, const std::string& full, const Name& name) {
    const std::string key = keyOf(full, name);
    const uint64_t hash = std::hash<std::string>{}(key);
    auto [first, last] = claims_.equal_range(hash);
    for (auto it = first; it != last; ++it) {
      Claim& earlier = it->second;
      // The earlier name's path was had once; it is had again the same way.
      if (keyOf(fullPathOf(earlier.entry).value, earlier.name) != key) continue;
      return claimAgain(j, earlier, name);
    }
    claims_.emplace(hash, Claim{j, name});
    return {};
  }

  // A second claim of entry j on the name `earlier` claimed.
  base::Error claimAgain(size_t j, Claim& earlier, const Name& name) {
    if (earlier.name.kind == name.kind) {
      // The same file again: the later entry wins; the same folder is no
      // conflict.
      if (name.kind == Kind::file && earlier.entry != j) plan_.placements[earlier.entry]->superseded = true;
      earlier = Claim{j, name};
      return {};
    }
    const Placement& other = *plan_.placements[earlier.entry];
    return entryError(*plan_.placements[j],
                      base::Error::New(base::format("与 %s 冲突: 同一名称既是文件又是文件夹", other.name)));
  }

  ExtractionPlan& plan_;
  const std::vector<ziparchive::ZipEntry>& entries_;
  const std::string folderFull_;
  std::string lastFolder_;
  std::unordered_multimap<uint64_t, Claim> claims_;
};

}  // namespace

base::Error entryError(const Placement& p, const base::Error& cause) {
  if (p.updaterEntry) return base::Error::Wrap("暂存更新器失败: ", cause);
  return base::Error::Wrap(base::format("解压 %s 失败: ", p.name), cause);
}

std::string ExtractionPlan::target(const Placement& p) const { return joinPath(destDir, p.name); }

std::string ExtractionPlan::dest(const Placement& p) const { return p.updaterEntry ? stagedUpdater : target(p); }

std::string ExtractionPlan::appDataTarget(const Placement& p) const {
  return p.userCopy ? joinPath(appDataDir, p.name) : std::string();
}

base::Result<ExtractionPlan> planExtraction(const std::vector<ziparchive::ZipEntry>& entries,
                                            const std::string& destDir, const std::string& appDataDir) {
  ExtractionPlan plan;
  plan.destDir = destDir;
  plan.appDataDir = appDataDir;
  // The running updater cannot overwrite its own file; the new one waits
  // under a name of its own until the helper moves it into place.
  plan.stagedUpdater = stagedUpdaterPath(destDir);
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
  NameClaims claims(plan, entries, folderFull.value);
  for (size_t i = 0; i < entries.size(); ++i) {
    if (!plan.placements[i]) continue;
    if (base::Error err = claims.claim(i)) return {{}, err};
  }
  return {std::move(plan), {}};
}

}  // namespace updater
