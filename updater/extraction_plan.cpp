#include "updater/extraction_plan.h"

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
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

// Nothing when the entry is left out or would land outside the folder.
std::optional<Placement> placeEntry(const ziparchive::ZipEntry& e, const std::string& destDir,
                                    const FolderBounds& folder) {
  Placement p;
  p.name = ziparchive::decodeZipFileName(e.name);
  p.updaterEntry = isUpdaterArchiveFile(p.name);
  if (shouldSkipFile(p.name) && !p.updaterEntry) return std::nullopt;
  p.target = joinPath(destDir, p.name);
  if (!(e.isDirectory ? folder.holds(p.target) : folder.holdsFile(p.target))) return std::nullopt;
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

ExtractionPlan planExtraction(const std::vector<ziparchive::ZipEntry>& entries, const std::string& destDir) {
  ExtractionPlan plan;
  const FolderBounds folder(destDir);
  plan.placements.reserve(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    // Counted on the names as stored: the total only scales the progress.
    if (!e.isDirectory && (!shouldSkipFile(e.name) || isUpdaterArchiveFile(e.name))) ++plan.counted;
    plan.placements.push_back(placeEntry(e, destDir, folder));
    if (!e.isDirectory && plan.placements.back()) plan.files.push_back(i);
  }
  return plan;
}

std::string stagedUpdaterPath(const std::string& destDir) {
  return joinPath(destDir, base::format("updater.exe.%d.pending", base::currentProcessId()));
}

}  // namespace updater
