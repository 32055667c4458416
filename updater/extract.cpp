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
#include "updater/files_in_flight.h"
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

// One pass of the writing: the files are written in archive order, each
// through its temporary file, and closed on other threads while the next
// ones are written (an on-access scanner holds every close of a new file);
// each is put in place, logged and reported in archive order once it is
// closed. The files are put in place, the log written and the progress
// posted as if the files were written one at a time; only temporary files
// of the files in flight are there ahead of time.
class Extraction {
 public:
  Extraction(ziparchive::ZipReader& reader, ExtractionPlan plan, const std::string& destDir)
      : reader_(reader),
        entries_(reader.entries()),
        plan_(std::move(plan)),
        destDir_(destDir),
        destDirLength_(cleanPath(destDir).size()),
        ahead_(reader, plan_.files),
        inFlight_(kFilesInFlight) {}

  // The staged updater path, with the error of the first entry that failed.
  base::Result<std::string> run() {
    for (size_t i = 0; i < entries_.size(); ++i) {
      if (!plan_.placements[i]) continue;
      if (base::Error err = entries_[i].isDirectory ? makeFolder(i) : startFile(i)) return {stagedPath_, err};
    }
    base::Error err = finishFiles([] { return true; });
    return {stagedPath_, err};
  }

 private:
  base::Error makeFolder(size_t i) {
    const Placement& p = *plan_.placements[i];
    if (base::Error err = finishFilesInTheWayOf(p.target)) return err;
    (void)base::createDirectories(p.target);
    if (!p.appDataTarget.empty()) (void)base::createDirectories(p.appDataTarget);
    return {};
  }

  // Writes the file's temporary file and hands it over to be closed; the
  // oldest files are put in place as they come free.
  base::Error startFile(size_t i) {
    const Placement& p = *plan_.placements[i];
    // The running updater cannot overwrite its own file; the new one waits
    // under a name of its own until the helper moves it into place.
    const std::string dest = p.updaterEntry ? stagedUpdaterPath(destDir_) : p.target;
    if (p.updaterEntry) stagedPath_ = dest;

    // A file bound for the same place, or for a folder on the way to it,
    // goes there first: the later entry wins, as one at a time.
    if (base::Error err = finishFiles([&] { return inFlight_.goesTo(dest); })) return err;
    const std::string parent = base::directoryOf(dest);
    if (!parent.empty() && parent != madeFolder_) {
      if (base::Error err = finishFilesInTheWayOf(parent)) return err;
      madeFolder_ = base::createDirectories(parent) ? "" : parent;
    }
    if (base::Error err = finishFiles([&] { return inFlight_.full(); })) return err;

    std::unique_ptr<base::FileWriter> written;
    auto outcome = writeTemporary([this, i] { return ahead_.open(i); }, dest, &written);
    if (!outcome.ok()) {
      // Its failure comes after the files before it, as one at a time.
      if (base::Error err = finishFiles([] { return true; })) return err;
      return report(i, outcome);
    }
    inFlight_.add({i, dest}, std::move(written));
    return finishFiles([this] { return inFlight_.oldestClosed(); });
  }

  // Puts the oldest files in flight in place, one by one, while `more` says
  // so and there are any.
  template <class More>
  base::Error finishFiles(const More& more) {
    while (!inFlight_.empty() && more()) {
      FilesInFlight::File file = inFlight_.takeOldest();
      if (base::Error err = report(file.entry, putInPlace(file.dest))) return err;
    }
    return {};
  }

  // Every file in flight bound for `folder` or for a folder above it (inside
  // the destination) goes in place before the folder is made.
  base::Error finishFilesInTheWayOf(const std::string& folder) {
    for (std::string f = folder; f.size() > destDirLength_; f = base::directoryOf(f)) {
      if (base::Error err = finishFiles([&] { return inFlight_.goesTo(f); })) return err;
    }
    return {};
  }

  // The outcome of one file, in archive order: a file in use is skipped and
  // logged, any other failure ends the pass; a file in place is copied to
  // the per-user folder when it belongs there, and counts for the progress.
  base::Error report(size_t i, const base::Result<WriteStep>& outcome) {
    const Placement& p = *plan_.placements[i];
    if (p.updaterEntry) {
      if (!outcome.ok()) return base::Error::Wrap("暂存更新器失败: ", outcome.err);
    } else if (!outcome.ok()) {
      if (!isInUse(outcome)) return base::Error::Wrap(base::format("解压 %s 失败: ", p.name), outcome.err);
      logMsg("[UpdateDiag] extract_skipped_locked file=%q destination=%q error=%q", p.name, p.target, outcome.err);
      return {};
    } else if (!p.appDataTarget.empty()) {
      // The per-user copy is read from the archive once more.
      const std::string copyParent = base::directoryOf(p.appDataTarget);
      if (!copyParent.empty()) (void)base::createDirectories(copyParent);
      extractToAppData([this, i] { return reader_.openEntry(i); }, p.appDataTarget);
    }
    ++written_;
    const int percent = 10 + (80 * written_) / plan_.counted;
    postUIUpdate(percent, "updater.extractProgress", percent);
    return {};
  }

  ziparchive::ZipReader& reader_;
  const std::vector<ziparchive::ZipEntry>& entries_;
  const ExtractionPlan plan_;
  const std::string& destDir_;
  const size_t destDirLength_;  // the folders above it are not its to make
  ziparchive::ReadAhead ahead_;  // the files inflated on a second thread, in the order they are written
  std::string stagedPath_;
  std::string madeFolder_;  // the folder last made (or found) for a file: entries come folder by folder
  int written_ = 0;
  // Last: on every way out the files still in flight are closed and their
  // temporary files removed, before anything else goes.
  FilesInFlight inFlight_;
};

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
  auto plan = planExtraction(reader.entries(), destDir);
  if (!plan.ok()) return {"", plan.err};
  return Extraction(reader, std::move(plan.value), destDir).run();
}

}  // namespace updater
