#include "updater/extract.h"

#include <memory>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"
#include "updater/appdata.h"
#include "updater/archive/zip_name.h"
#include "updater/archive/zip_reader.h"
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

// Full paths compared with "\" as the separator on both builds; a root such
// as "C:\" already ends in one.
std::string withTrailingSeparator(std::string full) {
  for (char& c : full) {
    if (c == '/') c = '\\';
  }
  if (full.empty() || full.back() != '\\') full += '\\';
  return full;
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
  auto dir = base::fullPath(destDir);
  auto file = base::fullPath(target);
  if (!dir.ok() || !file.ok()) return false;
  std::string prefix = withTrailingSeparator(dir.value);
  return withTrailingSeparator(file.value).compare(0, prefix.size(), prefix) == 0;
}

bool isFileTargetInsideFolder(const std::string& destDir, const std::string& target) {
  if (!isInsideFolder(destDir, target)) return false;
  auto dir = base::fullPath(destDir);
  auto file = base::fullPath(target);
  return withTrailingSeparator(file.value) != withTrailingSeparator(dir.value);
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

base::Result<std::string> extractUpdate(const std::string& zipPath, const std::string& destDir) {
  // The reader takes a path the system understands as it is.
  auto opened = ziparchive::ZipReader::open(base::systemPathForm(zipPath));
  if (!opened.ok()) return {"", base::Error::Wrap("打开 zip 失败: ", opened.err)};
  ziparchive::ZipReader& reader = *opened.value;
  const auto& entries = reader.entries();

  // Counted on the names as stored: the total only scales the progress.
  int counted = 0;
  for (const auto& e : entries) {
    if (!e.isDirectory && (!shouldSkipFile(e.name) || isUpdaterArchiveFile(e.name))) ++counted;
  }
  if (counted == 0) return {"", base::Error::New("zip 文件为空")};

  const std::string appDataDir = resolveAppDataDir(destDir);
  std::string stagedPath;
  int written = 0;

  for (size_t i = 0; i < entries.size(); ++i) {
    const auto& e = entries[i];
    const std::string name = ziparchive::decodeZipFileName(e.name);
    const bool updaterEntry = isUpdaterArchiveFile(name);
    if (shouldSkipFile(name) && !updaterEntry) continue;

    const std::string target = joinPath(destDir, name);
    if (!isInsideFolder(destDir, target)) continue;
    if (!e.isDirectory && !isFileTargetInsideFolder(destDir, target)) continue;

    if (e.isDirectory) {
      (void)base::createDirectories(target);
      if (!appDataDir.empty() && isAppDataSyncable(name, true)) {
        const std::string appDataTarget = joinPath(appDataDir, name);
        if (isInsideFolder(appDataDir, appDataTarget)) (void)base::createDirectories(appDataTarget);
      }
      continue;
    }

    const std::string parent = base::directoryOf(target);
    if (!parent.empty()) (void)base::createDirectories(parent);
    EntryOpener openEntry = [&reader, i] { return reader.openEntry(i); };

    if (updaterEntry) {
      // The running updater cannot overwrite its own file; the new one waits
      // under a name of its own until the helper moves it into place.
      stagedPath = joinPath(destDir, base::format("updater.exe.%d.pending", base::currentProcessId()));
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
    // The same name can stay inside the application folder and still climb
    // out of the per-user folder ("db/../../<app folder name>/x" when the two
    // lie at different depths), so it is checked against that folder too.
    const std::string appDataTarget = appDataDir.empty() ? "" : joinPath(appDataDir, name);
    if (!appDataDir.empty() && isAppDataSyncable(name, false) &&
        isFileTargetInsideFolder(appDataDir, appDataTarget)) {
      const std::string appDataParent = base::directoryOf(appDataTarget);
      if (!appDataParent.empty()) (void)base::createDirectories(appDataParent);
      extractToAppData(openEntry, appDataTarget);
    }
    ++written;
    postProgress(written, counted);
  }
  return {stagedPath, {}};
}

}  // namespace updater
