#include "updater/extract.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"
#include "updater/appdata.h"
#include "updater/archive/read_ahead.h"
#include "updater/archive/zip_reader.h"
#include "updater/extraction_plan.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/ui.h"

namespace updater {

namespace {

std::string asciiLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

// Whether a failed write means that the file is in use (skip it, keep the
// old one) rather than that the folder may not be written (fail the update).
//
// - The replacing move refused: the target is held open or is a running
//   program. Windows says access denied for a running executable and a
//   sharing violation for a file open without delete sharing; besides the
//   texts the codes decide, since Wine's texts differ.
// - The temporary file not created: a sharing violation means that a ".tmp"
//   left over from an earlier run is held open by someone; access denied
//   means that the folder refuses new files (Program Files without
//   elevation, Controlled Folder Access), and then no file of the archive
//   can be written.
bool isInUse(const base::Result<WriteStep>& failure) {
  const base::Error& err = failure.err;
  switch (failure.value) {
    case WriteStep::replace:
      return base::isAccessDeniedError(err) || base::isSharingViolationError(err) || isFileLockedError(err);
    case WriteStep::createTemporary:
      return base::isSharingViolationError(err);
    default:
      return false;
  }
}

void postProgress(int written, int counted) {
  int percent = 10 + (80 * written) / counted;
  postUIUpdate(percent, "updater.extractProgress", percent);
}

}  // namespace

bool shouldSkipFile(const std::string& name) {
  std::string n = name;
  while (!n.empty() && (n.back() == '/' || n.back() == '\\')) n.pop_back();
  size_t sep = n.find_last_of("/\\");
  std::string last = asciiLower(sep == std::string::npos ? n : n.substr(sep + 1));
  return last == "update.zip" || last == "run.bat" || last == "updater.exe";
}

bool isUpdaterArchiveFile(const std::string& name) {
  // No character outside ASCII folds to a letter of "updater.exe", so an
  // ASCII comparison decides as Unicode simple case folding does.
  return asciiLower(cleanPath(name)) == "updater.exe";
}

bool isInsideFolder(const std::string& destDir, const std::string& target) {
  return FolderBounds(destDir).holds(target);
}

bool isFileTargetInsideFolder(const std::string& destDir, const std::string& target) {
  return FolderBounds(destDir).holdsFile(target);
}

base::Result<WriteStep> safeExtractFile(const EntryOpener& entry, const std::string& dest) {
  return writeThroughTemporary(entry, dest);
}

bool isFileLockedError(const base::Error& err) {
  if (!err) return false;
  const std::string& m = err.message();
  return m.find("used by another process") != std::string::npos || m.find("being used") != std::string::npos ||
         m.find("Access is denied") != std::string::npos;
}

base::Result<std::unique_ptr<ziparchive::ZipReader>> openUpdateArchive(const std::string& zipPath) {
  // The reader takes a path the system understands as it is.
  auto opened = ziparchive::ZipReader::open(base::systemPathForm(zipPath));
  if (!opened.ok()) return {nullptr, base::Error::Wrap("打开 zip 失败: ", opened.err)};
  return opened;
}

base::Result<std::string> extractUpdate(const std::string& zipPath, const std::string& destDir) {
  auto opened = openUpdateArchive(zipPath);
  if (!opened.ok()) return {"", opened.err};
  ziparchive::ZipReader& reader = *opened.value;
  const auto& entries = reader.entries();
  ExtractionPlan plan = planExtraction(entries, destDir, resolveAppDataDir(destDir));
  if (plan.counted == 0) return {"", base::Error::New("zip 文件为空")};
  const int counted = plan.counted;
  const auto& placements = plan.placements;

  // The files are inflated on a second thread, in the order they are
  // written, while this one writes the ones before them.
  ziparchive::ReadAhead ahead(reader, std::move(plan.files));

  std::string stagedPath;
  std::string madeFolder;  // the folder last made (or found) for a file: entries come folder by folder
  int written = 0;

  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const auto& placed = placements[i];
    if (!placed) continue;
    const std::string& name = placed->name;
    const std::string& target = placed->target;

    if (e.isDirectory) {
      (void)base::createDirectories(target);
      if (!placed->appDataTarget.empty()) (void)base::createDirectories(placed->appDataTarget);
      continue;
    }

    const std::string parent = base::directoryOf(target);
    if (!parent.empty() && parent != madeFolder) {
      madeFolder = base::createDirectories(parent) ? "" : parent;
    }
    EntryOpener openEntry = [&ahead, i] { return ahead.open(i); };

    if (placed->updaterEntry) {
      // The running updater cannot overwrite its own file; the new one waits
      // under a name of its own until the helper moves it into place.
      stagedPath = stagedUpdaterPath(destDir);
      if (auto staged = safeExtractFile(openEntry, stagedPath); !staged.ok()) {
        return {stagedPath, base::Error::Wrap("暂存更新器失败: ", staged.err)};
      }
      ++written;
      postProgress(written, counted);
      continue;
    }

    if (auto outcome = safeExtractFile(openEntry, target); !outcome.ok()) {
      if (isInUse(outcome)) {
        logMsg("[UpdateDiag] extract_skipped_locked file=%q destination=%q error=%q", name, target, outcome.err);
        continue;
      }
      return {stagedPath, base::Error::Wrap(base::format("解压 %s 失败: ", name), outcome.err)};
    }
    // The per-user copy is read from the archive once more.
    if (const std::string& copy = placed->appDataTarget; !copy.empty()) {
      const std::string copyParent = base::directoryOf(copy);
      if (!copyParent.empty()) (void)base::createDirectories(copyParent);
      extractToAppData([&reader, i] { return reader.openEntry(i); }, copy);
    }
    ++written;
    postProgress(written, counted);
  }
  return {stagedPath, {}};
}

}  // namespace updater
