#include "updater/extraction_plan.h"

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "updater/appdata.h"
#include "updater/archive/zip_name.h"
#include "updater/extract.h"
#include "updater/paths.h"

namespace updater {

namespace {

// Full paths compared with "\" as the separator on both builds; a root such
// as "C:\" already ends in one.
std::string withTrailingSeparator(std::string full) {
  for (char& c : full) {
    if (c == '/') c = '\\';
  }
  if (full.empty() || full.back() != '\\') full += '\\';
  return full;
}

bool holdsEntry(const FolderBounds& folder, const ziparchive::ZipEntry& e, const std::string& target) {
  return e.isDirectory ? folder.holds(target) : folder.holdsFile(target);
}

// Nothing when the entry is left out or would land outside the folder.
std::optional<Placement> placeEntry(const ziparchive::ZipEntry& e, const std::string& destDir,
                                    const FolderBounds& folder, const std::string& appDataDir,
                                    const FolderBounds& appData) {
  Placement p;
  p.name = ziparchive::decodeZipFileName(e.name);
  p.updaterEntry = isUpdaterArchiveFile(p.name);
  if (shouldSkipFile(p.name) && !p.updaterEntry) return std::nullopt;
  p.target = joinPath(destDir, p.name);
  if (!holdsEntry(folder, e, p.target)) return std::nullopt;
  // The same name can stay inside the application folder and still climb
  // out of the per-user folder ("db/../../<app folder name>/x" when the two
  // lie at different depths), so it is checked against that folder too.
  if (!appDataDir.empty() && !p.updaterEntry && isAppDataSyncable(p.name, e.isDirectory)) {
    std::string copy = joinPath(appDataDir, p.name);
    if (holdsEntry(appData, e, copy)) p.appDataTarget = std::move(copy);
  }
  return p;
}

}  // namespace

FolderBounds::FolderBounds(const std::string& dir) {
  auto full = base::fullPath(dir);
  if (full.ok()) prefix_ = withTrailingSeparator(full.value);
}

bool FolderBounds::holdsFile(const std::string& target) const {
  std::string full = resolve(target);
  return !full.empty() && full != prefix_;
}

std::string FolderBounds::resolve(const std::string& target) const {
  if (prefix_.empty()) return "";
  auto full = base::fullPath(target);
  if (!full.ok()) return "";
  std::string t = withTrailingSeparator(full.value);
  return t.compare(0, prefix_.size(), prefix_) == 0 ? t : "";
}

base::Result<ExtractionPlan> planExtraction(const std::vector<ziparchive::ZipEntry>& entries,
                                            const std::string& destDir) {
  ExtractionPlan plan;
  const std::string appDataDir = resolveAppDataDir(destDir);
  const FolderBounds folder(destDir);
  const FolderBounds appData(appDataDir);
  plan.placements.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Counted on the names as stored: the total only scales the progress.
    if (!e.isDirectory && (!shouldSkipFile(e.name) || isUpdaterArchiveFile(e.name))) ++plan.counted;
    plan.placements.push_back(placeEntry(e, destDir, folder, appDataDir, appData));
    if (!e.isDirectory && plan.placements.back()) plan.files.push_back(i);
  }
  if (plan.counted == 0) return {{}, base::Error::New("zip 文件为空")};
  return {std::move(plan), {}};
}

std::string stagedUpdaterPath(const std::string& destDir) {
  return joinPath(destDir, base::format("updater.exe.%d.pending", base::currentProcessId()));
}

}  // namespace updater
