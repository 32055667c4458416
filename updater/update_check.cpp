#include "updater/update_check.h"

#include <algorithm>
#include <unordered_map>

#include "base/files.h"
#include "base/format.h"
#include "base/system_info.h"
#include "updater/archive/verify_entries.h"
#include "updater/extract.h"
#include "updater/extraction_plan.h"
#include "updater/paths.h"

namespace updater {

namespace {

// Beyond the files themselves: new folders, the file system's own records,
// the log.
constexpr uint64_t kRoomMargin = 1024 * 1024;

uint64_t roundUp(uint64_t size, uint64_t unit) { return unit == 0 ? size : (size + unit - 1) / unit * unit; }

// "2.4 MB": megabytes with one decimal, rounded up or down.
std::string megabytes(uint64_t bytes, bool up) {
  const uint64_t tenth = 1024 * 1024 / 10;
  const uint64_t tenths = up ? (bytes + tenth - 1) / tenth : bytes / tenth;
  return base::format("%d.%d MB", tenths / 10, tenths % 10);
}

// Where extraction writes an entry first: its temporary file.
std::string temporaryOf(const Placement& p, const std::string& destDir) {
  return (p.updaterEntry ? stagedUpdaterPath(destDir) : p.target) + ".tmp";
}

// The error extraction gives for a failure of this entry.
base::Error entryError(const Placement& p, const base::Error& cause) {
  if (p.updaterEntry) return base::Error::Wrap("暂存更新器失败: ", cause);
  return base::Error::Wrap(base::format("解压 %s 失败: ", p.name), cause);
}

// A new file made and removed where extraction writes its first file: a
// folder that refuses new files (Program Files without elevation,
// Controlled Folder Access) refuses it. The first file whose folder exists
// and whose temporary file is not there is taken, so that nothing that
// exists is touched; when there is none, the folder itself is asked.
base::Error probeFolder(const ExtractionPlan& plan, const std::string& destDir) {
  const Placement& first = *plan.placements[plan.files.front()];
  for (size_t index : plan.files) {
    const Placement& p = *plan.placements[index];
    const std::string tmp = temporaryOf(p, destDir);
    if (base::isDirectory(base::directoryOf(tmp)) && !base::pathExists(tmp)) {
      if (base::Error err = base::probeFileCreation(tmp)) return entryError(p, err);
      return {};
    }
  }
  const std::string tmp = stagedUpdaterPath(destDir) + ".check.tmp";
  if (base::Error err = base::probeFileCreation(tmp)) return entryError(first, err);
  return {};
}

// The room the update needs on the folder's volume against the room free.
// The per-user copies are counted too: on most machines the per-user folder
// lies on the same volume, and where it does not they are small.
base::Error checkRoom(const ExtractionPlan& plan, const std::vector<ziparchive::ZipEntry>& entries,
                      const std::string& destDir) {
  auto space = base::diskSpace(destDir);
  if (!space.ok()) return {};  // not known: the extraction will tell
  // A target named twice replaces, the second time, what the first wrote.
  std::unordered_map<std::string, uint64_t> sizes;
  std::vector<FileGrowth> files;
  auto add = [&](const std::string& target, uint64_t newSize) {
    FileGrowth growth;
    growth.newSize = newSize;
    if (auto known = sizes.find(target); known != sizes.end()) {
      growth.oldSize = known->second;
    } else if (auto info = base::fileInfo(target); info.ok() && !info.value.isDirectory) {
      growth.oldSize = info.value.size;
    }
    sizes[target] = newSize;
    files.push_back(growth);
  };
  for (size_t index : plan.files) {
    const Placement& p = *plan.placements[index];
    add(p.updaterEntry ? stagedUpdaterPath(destDir) : p.target, entries[index].uncompressedSize);
    if (!p.appDataTarget.empty()) add(p.appDataTarget, entries[index].uncompressedSize);
  }
  const uint64_t need = roomNeeded(files, kFilesInFlight, space.value.clusterSize) + kRoomMargin;
  if (need <= space.value.available) return {};
  return base::Error::New(base::format("磁盘空间不足: 更新需要 %s, 可用 %s", megabytes(need, true),
                                       megabytes(space.value.available, false)));
}

}  // namespace

uint64_t roomNeeded(const std::vector<FileGrowth>& files, size_t inFlight, uint64_t clusterSize) {
  inFlight = std::max<size_t>(inFlight, 1);
  auto newSize = [&](size_t k) { return roundUp(files[k].newSize, clusterSize); };
  // The files in place so far, against the ones they replaced; it can fall
  // below zero when files shrink.
  int64_t inPlace = 0;
  uint64_t window = 0;  // the temporary copies of the files in flight
  for (size_t k = 0; k < std::min(inFlight, files.size()); ++k) window += newSize(k);
  int64_t peak = 0;
  for (size_t k = 0; k < files.size(); ++k) {
    // Files k to k + inFlight - 1 are written and not yet in place.
    peak = std::max(peak, inPlace + static_cast<int64_t>(window));
    inPlace += static_cast<int64_t>(newSize(k)) - static_cast<int64_t>(roundUp(files[k].oldSize, clusterSize));
    window -= newSize(k);
    if (k + inFlight < files.size()) window += newSize(k + inFlight);
  }
  return static_cast<uint64_t>(std::max(peak, inPlace));
}

base::Error checkUpdate(const std::string& zipPath, const std::string& destDir) {
  auto opened = openUpdateArchive(zipPath);
  if (!opened.ok()) return opened.err;
  ziparchive::ZipReader& reader = *opened.value;
  auto planned = planExtraction(reader.entries(), destDir);
  if (!planned.ok()) return planned.err;
  const ExtractionPlan& plan = planned.value;
  if (plan.files.empty()) return {};  // every counted entry is left out: nothing to write

  if (base::Error err = probeFolder(plan, destDir)) return err;
  if (base::Error err = checkRoom(plan, reader.entries(), destDir)) return err;
  auto damaged = ziparchive::verifyEntries(reader, plan.files);
  if (!damaged.ok()) return entryError(*plan.placements[damaged.value], damaged.err);
  return {};
}

}  // namespace updater
