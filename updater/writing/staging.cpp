#include "updater/writing/staging.h"

#include <deque>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "updater/appdata.h"
#include "updater/archive/read_ahead.h"
#include "updater/paths.h"
#include "updater/writing/background_closer.h"
#include "updater/writing/entry_copy.h"
#include "updater/writing/entry_rules.h"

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

std::string temporaryOf(const std::string& path) { return path + ".tmp"; }

// Whether the per-user copy of an entry is written: not over a folder, and
// not over the user's own database or settings.
bool writesUserCopy(const std::string& appDataTarget) {
  return !appDataTarget.empty() && !base::isDirectory(appDataTarget) && !keepsUserCopy(appDataTarget);
}

// Every staged file takes its room beside the file it replaces until the
// moves: the room needed is that of every new file at once.
base::Error checkRoom(const ExtractionPlan& plan, const std::vector<ziparchive::ZipEntry>& entries,
                      const std::string& destDir) {
  auto space = base::diskSpace(destDir);
  if (!space.ok()) return {};  // not known: a full disk shows while writing
  uint64_t need = kRoomMargin;
  for (size_t index : plan.files) {
    const Placement& p = *plan.placements[index];
    if (p.superseded) continue;
    const uint64_t size = roundUp(entries[index].uncompressedSize, space.value.clusterSize);
    // The per-user copies are counted too: on most machines that folder
    // lies on the same volume, and where it does not they are small.
    need += writesUserCopy(plan.appDataTarget(p)) ? 2 * size : size;
  }
  if (need <= space.value.available) return {};
  return base::Error::New(base::format("磁盘空间不足: 更新需要 %s, 可用 %s", megabytes(need, true),
                                       megabytes(space.value.available, false)));
}

class Staging {
 public:
  Staging(ziparchive::ZipReader& reader, StagedUpdate& staged, const std::string& destDir,
          const StagingOptions& options)
      : reader_(reader),
        staged_(staged),
        plan_(staged.plan),
        options_(options),
        destRoot_(cleanPath(destDir)),
        appDataRoot_(cleanPath(plan_.appDataDir)),
        ahead_(reader, plan_.files),
        closer_(kFilesInFlight) {}

  base::Error run() {
    const auto& entries = reader_.entries();
    staged_.files.reserve(plan_.files.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!plan_.placements[i]) continue;
      if (entries[i].isDirectory) {
        makeFolder(i);
      } else if (base::Error err = stageFile(i)) {
        return fail(err);
      }
    }
    if (base::Error err = settle(0)) return fail(err);
    return {};
  }

 private:
  struct Closing {
    size_t file;  // into staged_.files
    bool userCopy;
    std::shared_ptr<BackgroundCloser::Closing> closing;
  };

  void makeFolder(size_t i) {
    const Placement& p = *plan_.placements[i];
    makeFolders(plan_.target(p), destRoot_);
    if (p.userCopy) makeFolders(plan_.appDataTarget(p), appDataRoot_);
  }

  // Makes a folder and the missing ones above it (up to `root`), and notes
  // each one made. A failure is no error here: a file below it then fails
  // at its own write.
  void makeFolders(const std::string& folder, const std::string& root) {
    if (folder.empty() || folder == lastFolder_) return;
    std::vector<std::string> missing;
    for (std::string f = folder; f.size() > root.size() && !base::pathExists(f); f = folderOf(f)) missing.push_back(f);
    if (!missing.empty()) {
      (void)base::createDirectories(folder);
      for (auto m = missing.rbegin(); m != missing.rend() && base::isDirectory(*m); ++m) made_.push_back(*m);
    }
    // Entries come folder by folder: the next file is most often here too.
    lastFolder_ = folder;
  }

  base::Error stageFile(size_t i) {
    const Placement& p = *plan_.placements[i];
    staged_.files.push_back(StagedFile{});
    StagedFile& f = staged_.files.back();
    f.entry = i;
    auto stream = ahead_.open(i);
    if (!stream.ok()) return entryError(p, stream.err);
    if (p.superseded) {
      f.state = StagedFile::State::superseded;
      if (base::Error err = readToEnd(*stream.value)) return entryError(p, err);
      return {};
    }
    const std::string dest = plan_.dest(p);
    makeFolders(folderOf(dest), destRoot_);
    if (base::isDirectory(dest)) return entryError(p, base::Error::New("已有同名的文件夹: " + dest));
    auto file = base::createFile(temporaryOf(dest));
    if (!file.ok()) {
      // A temporary file of an earlier run that someone still holds: the
      // target counts as in use, as when its move is refused. Access denied
      // means that the folder refuses new files: no file can be written.
      if (p.updaterEntry || !base::isSharingViolationError(file.err)) return entryError(p, file.err);
      f.state = StagedFile::State::inUse;
      f.inUseError = file.err;
      if (base::Error err = readToEnd(*stream.value)) return entryError(p, err);
      return {};
    }
    f.temporary = true;
    if (base::Error err = copyEntry(*stream.value, *file.value)) {
      // Closed first: Windows removes no file that is still open.
      (void)file.value->close();
      (void)base::removeFile(temporaryOf(dest));
      f.temporary = false;
      return entryError(p, err);
    }
    if (base::Error err = handOver(std::move(file.value), false)) return err;
    const std::string appDataTarget = plan_.appDataTarget(p);
    if (!writesUserCopy(appDataTarget)) {
      // A temporary file an earlier run left beside the user's own file.
      if (!appDataTarget.empty()) (void)base::removeFile(temporaryOf(appDataTarget));
      return {};
    }
    return stageUserCopy(i, appDataTarget);
  }

  // The per-user copy, read from the archive once more. Its failures only
  // mean that it is not made.
  base::Error stageUserCopy(size_t i, const std::string& appDataTarget) {
    const std::string tmp = temporaryOf(appDataTarget);
    makeFolders(folderOf(appDataTarget), appDataRoot_);
    auto stream = reader_.openEntry(i);
    if (!stream.ok()) return {};
    auto file = base::createFile(tmp);
    if (!file.ok()) return {};
    if (base::Error err = copyEntry(*stream.value, *file.value)) {
      (void)file.value->close();
      (void)base::removeFile(tmp);
      return {};
    }
    staged_.files.back().appDataTemporary = true;
    return handOver(std::move(file.value), true);
  }

  // The written file of the newest entry goes to be flushed and closed;
  // the oldest are waited for while too many are in flight.
  base::Error handOver(std::unique_ptr<base::FileWriter> file, bool userCopy) {
    closing_.push_back({staged_.files.size() - 1, userCopy, closer_.close(std::move(file), options_.flush)});
    return settle(kFilesInFlight);
  }

  // Waits for the oldest files in flight until at most `left` are; the
  // error of the first that failed.
  base::Error settle(size_t left) {
    while (closing_.size() > left) {
      Closing c = std::move(closing_.front());
      closing_.pop_front();
      base::Error err = closer_.waitUntilClosed(*c.closing);
      if (!err) continue;
      StagedFile& f = staged_.files[c.file];
      const Placement& p = staged_.placement(f);
      if (c.userCopy) {
        (void)base::removeFile(temporaryOf(plan_.appDataTarget(p)));
        f.appDataTemporary = false;
        continue;
      }
      return entryError(p, err);
    }
    return {};
  }

  // Nothing of the staging stays: every temporary file and every folder
  // made is removed. A file still closing that failed comes before `err`
  // in archive order and is the one reported.
  base::Error fail(base::Error err) {
    // Windows removes no file that is still open: every close is waited for.
    base::Error earlier;
    while (!closing_.empty()) {
      base::Error e = settle(closing_.size() - 1);
      if (e && !earlier) earlier = e;
    }
    if (earlier) err = earlier;
    for (StagedFile& f : staged_.files) staged_.removeTemporaries(f);
    for (auto m = made_.rbegin(); m != made_.rend(); ++m) (void)base::removeDirectory(*m);
    return err;
  }

  ziparchive::ZipReader& reader_;
  StagedUpdate& staged_;
  const ExtractionPlan& plan_;
  const StagingOptions& options_;
  // The folders above these are not the update's to make.
  const std::string destRoot_;
  const std::string appDataRoot_;
  ziparchive::ReadAhead ahead_;  // the files inflated on a second thread, in the order they are written
  std::string lastFolder_;
  std::vector<std::string> made_;  // the folders made, in the order made
  std::deque<Closing> closing_;    // oldest first
  // Last: its threads end before anything else goes.
  BackgroundCloser closer_;
};

}  // namespace

StagedUpdate::~StagedUpdate() {
  for (StagedFile& f : files) removeTemporaries(f);
}

void StagedUpdate::removeTemporaries(StagedFile& f) const {
  const Placement& p = placement(f);
  if (f.temporary) (void)base::removeFile(temporaryOf(plan.dest(p)));
  if (f.appDataTemporary) (void)base::removeFile(temporaryOf(plan.appDataTarget(p)));
  f.temporary = f.appDataTemporary = false;
}

base::Result<std::unique_ptr<StagedUpdate>> stageUpdate(const std::string& zipPath, const std::string& destDir,
                                                        const StagingOptions& options) {
  // The reader takes a path the system understands as it is.
  auto opened = ziparchive::ZipReader::open(base::systemPathForm(zipPath));
  if (!opened.ok()) return {nullptr, base::Error::Wrap("打开 zip 失败: ", opened.err)};
  ziparchive::ZipReader& reader = *opened.value;
  auto staged = std::make_unique<StagedUpdate>();
  auto planned = planExtraction(reader.entries(), destDir);
  if (!planned.ok()) return {nullptr, planned.err};
  staged->plan = std::move(planned.value);
  if (base::Error err = checkRoom(staged->plan, reader.entries(), destDir)) return {nullptr, err};
  if (base::Error err = Staging(reader, *staged, destDir, options).run()) return {nullptr, err};
  return {std::move(staged), {}};
}

void removeStalePendingUpdaters(const std::string& destDir) {
  auto names = base::listDirectory(destDir);
  if (!names.ok()) return;
  const int self = base::currentProcessId();
  for (const std::string& name : names.value) {
    const int pid = stagedUpdaterProcess(name);
    if (pid > 0 && pid != self && !base::processRunning(pid)) (void)base::removeFile(joinPath(destDir, name));
  }
}

}  // namespace updater
