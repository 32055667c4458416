#include "updater/writing/staging.h"

#include <deque>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "updater/appdata.h"
#include "updater/archive/read_ahead.h"
#include "updater/paths.h"
#include "updater/ui.h"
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

// Whether the per-user copy of an entry is written: not over a folder, and
// not over the user's own database or settings.
bool writesUserCopy(const std::string& appDataTarget) {
  return !appDataTarget.empty() && !base::isDirectory(appDataTarget) && !keepsUserCopy(appDataTarget);
}

// Every staged file takes its room on the volume, beside the file it
// replaces, until the moves: the room needed is that of every new file at
// once.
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

// The bar while the files are written: from 0 to kWritingProgressEnd with
// the bytes read from the archive (the per-user copies read them again), a
// post only when the percentage moves.
class WritingProgress {
 public:
  explicit WritingProgress(uint64_t total) : total_(total) {}

  void add(uint64_t bytes) {
    done_ += bytes;
    const uint64_t total = total_ > done_ ? total_ : done_;
    if (total == 0) return;
    const int percent = static_cast<int>(kWritingProgressEnd * done_ / total);
    if (percent <= shown_) return;
    shown_ = percent;
    postUIUpdate(percent, "updater.extractProgress", percent);
  }

 private:
  const uint64_t total_;
  uint64_t done_ = 0;
  int shown_ = 0;
};

uint64_t bytesToRead(const ExtractionPlan& plan, const std::vector<ziparchive::ZipEntry>& entries) {
  uint64_t total = 0;
  for (size_t index : plan.files) {
    const uint64_t size = entries[index].uncompressedSize;
    total += plan.placements[index]->userCopy ? 2 * size : size;
  }
  return total;
}

class Staging {
 public:
  Staging(StagedUpdate& staged, const StagingOptions& options)
      : reader_(*staged.archive),
        staged_(staged),
        plan_(staged.plan),
        options_(options),
        destRoot_(cleanPath(plan_.destDir)),
        appDataRoot_(cleanPath(plan_.appDataDir)),
        progress_(bytesToRead(plan_, reader_.entries())),
        ahead_(reader_, plan_.files),
        closer_(kFilesInFlight) {}

  base::Error run() {
    postUIUpdate(0, "updater.extracting");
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
    makeFolders(plan_.target(p), destRoot_, *staged_.rooms);
    if (p.userCopy && staged_.userRooms) makeFolders(plan_.appDataTarget(p), appDataRoot_, *staged_.userRooms);
  }

  // Makes a folder and the missing ones above it (up to `root`), and notes
  // each one made, here and in the journal of the root's rooms. A failure is
  // no error here: a file below it then fails at its own write.
  void makeFolders(const std::string& folder, const std::string& root, WaitingRooms& rooms) {
    if (folder.empty() || folder == lastFolder_) return;
    std::vector<std::string> missing;
    for (std::string f = folder; f.size() > root.size() && !base::pathExists(f); f = folderOf(f)) missing.push_back(f);
    if (!missing.empty()) {
      // Noted first: a run ended in between leaves nothing unnoted.
      for (auto m = missing.rbegin(); m != missing.rend(); ++m) rooms.noteFolderMade(*m);
      (void)base::createDirectories(folder);
      for (auto m = missing.rbegin(); m != missing.rend() && base::isDirectory(*m); ++m) made_.push_back(*m);
    }
    // Entries come folder by folder: the next file is most often here too.
    lastFolder_ = folder;
  }

  // The folders of a waiting file in its room, which mirror those of its
  // target; they go with the room.
  void makeWaitingFolder(const std::string& waiting) {
    const std::string folder = folderOf(waiting);
    if (folder == lastWaitingFolder_) return;
    (void)base::createDirectories(folder);
    lastWaitingFolder_ = folder;
  }

  CopyProgress counted() {
    return [this](size_t bytes) { progress_.add(bytes); };
  }

  base::Error stageFile(size_t i) {
    const Placement& p = *plan_.placements[i];
    const size_t k = staged_.files.size();
    staged_.files.push_back(StagedFile{});
    StagedFile& f = staged_.files.back();
    f.entry = i;
    auto stream = ahead_.open(i);
    if (!stream.ok()) return entryError(p, stream.err);
    if (p.superseded) {
      f.state = StagedFile::State::superseded;
      if (base::Error err = readToEnd(*stream.value, counted())) return entryError(p, err);
      return {};
    }
    const std::string dest = plan_.dest(p);
    makeFolders(folderOf(dest), destRoot_, *staged_.rooms);
    if (base::isDirectory(dest)) return entryError(p, base::Error::New("已有同名的文件夹: " + dest));
    auto room = staged_.rooms->roomFor(folderOf(dest));
    if (!room.ok()) return entryError(p, room.err);
    f.room = room.value;
    const std::string waiting = staged_.waitingPath(k);
    makeWaitingFolder(waiting);
    // Under its own name: one the system refuses fails here.
    auto file = base::createFile(waiting);
    if (!file.ok()) return entryError(p, file.err);
    f.waiting = true;
    if (base::Error err = copyEntry(*stream.value, *file.value, counted())) {
      // Closed first: Windows removes no file that is still open.
      (void)file.value->close();
      staged_.removeWaiting(k);
      return entryError(p, err);
    }
    if (base::Error err = handOver(std::move(file.value), false)) return err;
    const std::string appDataTarget = plan_.appDataTarget(p);
    if (!staged_.userRooms || !writesUserCopy(appDataTarget)) {
      progress_.add(p.userCopy ? reader_.entries()[i].uncompressedSize : 0);
      return {};
    }
    stageUserCopy(k, appDataTarget);
    return {};
  }

  // The per-user copy, read from the archive once more. Its failures only
  // mean that it is not made.
  void stageUserCopy(size_t k, const std::string& appDataTarget) {
    StagedFile& f = staged_.files[k];
    makeFolders(folderOf(appDataTarget), appDataRoot_, *staged_.userRooms);
    auto stream = reader_.openEntry(f.entry);
    auto room = staged_.userRooms->roomFor(folderOf(appDataTarget));
    if (!stream.ok() || !room.ok()) return;
    f.userRoom = room.value;
    const std::string waiting = staged_.userWaitingPath(k);
    makeWaitingFolder(waiting);
    auto file = base::createFile(waiting);
    if (!file.ok()) return;
    f.userWaiting = true;
    if (base::Error err = copyEntry(*stream.value, *file.value, counted())) {
      (void)file.value->close();
      (void)base::removeFile(staged_.userWaitingPath(k));
      f.userWaiting = false;
      return;
    }
    (void)handOver(std::move(file.value), true);
  }

  // The written file of the newest entry goes to be flushed, stamped and
  // closed; the oldest are waited for while too many are in flight.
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
      base::Result<base::FileStamp> closed = closer_.waitUntilClosed(*c.closing);
      StagedFile& f = staged_.files[c.file];
      if (closed.ok()) {
        (c.userCopy ? f.userStamp : f.stamp) = closed.value;
        continue;
      }
      if (c.userCopy) {
        (void)base::removeFile(staged_.userWaitingPath(c.file));
        f.userWaiting = false;
        continue;
      }
      return entryError(staged_.placement(f), closed.err);
    }
    return {};
  }

  // Nothing of the staging stays: every waiting file, its rooms and every
  // folder made are removed. A file still closing that failed comes before
  // `err` in archive order and is the one reported.
  base::Error fail(base::Error err) {
    // Windows removes no file that is still open: every close is waited for.
    base::Error earlier;
    while (!closing_.empty()) {
      base::Error e = settle(closing_.size() - 1);
      if (e && !earlier) earlier = e;
    }
    if (earlier) err = earlier;
    // The rooms first: one made on another volume may lie in a folder made.
    staged_.rooms.reset();
    staged_.userRooms.reset();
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
  WritingProgress progress_;
  ziparchive::ReadAhead ahead_;  // the files inflated on a second thread, in the order they are written
  std::string lastFolder_;
  std::string lastWaitingFolder_;
  std::vector<std::string> made_;  // the folders made, in the order made
  std::deque<Closing> closing_;    // oldest first
  // Last: its threads end before anything else goes.
  BackgroundCloser closer_;
};

}  // namespace

StagedUpdate::~StagedUpdate() {
  // The rooms go with whatever still waits in them.
  rooms.reset();
  userRooms.reset();
}

std::string StagedUpdate::waitingPath(size_t k) const {
  const Placement& p = placement(files[k]);
  // The staged updater's target is a file of its own at the top.
  const std::string relative =
      p.updaterEntry ? plan.stagedUpdater.substr(plan.stagedUpdater.find_last_of("\\/") + 1) : cleanPath(p.name);
  return rooms->pathOf(files[k].room, relative);
}

std::string StagedUpdate::userWaitingPath(size_t k) const {
  return userRooms->pathOf(files[k].userRoom, cleanPath(placement(files[k]).name));
}

void StagedUpdate::removeWaiting(size_t k) {
  StagedFile& f = files[k];
  if (f.waiting) (void)base::removeFile(waitingPath(k));
  if (f.userWaiting) (void)base::removeFile(userWaitingPath(k));
  f.waiting = f.userWaiting = false;
}

base::Result<std::unique_ptr<StagedUpdate>> stageUpdate(const std::string& zipPath, const std::string& destDir,
                                                        const StagingOptions& options) {
  removeLeftovers(destDir);
  // The reader takes a path the system understands as it is.
  auto opened = ziparchive::ZipReader::open(base::systemPathForm(zipPath));
  if (!opened.ok()) return {nullptr, base::Error::Wrap("打开 zip 失败: ", opened.err)};
  auto staged = std::make_unique<StagedUpdate>();
  staged->archive = std::move(opened.value);
  const std::vector<ziparchive::ZipEntry>& entries = staged->archive->entries();
  auto planned = planExtraction(entries, destDir);
  if (!planned.ok()) return {nullptr, planned.err};
  staged->plan = std::move(planned.value);
  if (base::Error err = checkRoom(staged->plan, entries, destDir)) return {nullptr, err};
  auto rooms = WaitingRooms::make(destDir);
  if (!rooms.ok()) return {nullptr, base::Error::Wrap("无法创建等待放置的文件夹: ", rooms.err)};
  staged->rooms = std::move(rooms.value);
  if (!staged->plan.appDataDir.empty()) {
    // Without a room there, the per-user copies are not made, as when
    // their folder refuses them.
    auto userRooms = WaitingRooms::make(staged->plan.appDataDir);
    if (userRooms.ok()) staged->userRooms = std::move(userRooms.value);
  }
  if (base::Error err = Staging(*staged, options).run()) return {nullptr, err};
  return {std::move(staged), {}};
}

void removeLeftovers(const std::string& destDir) {
  removeLeftoverRooms(destDir);
  const std::string appDataDir = resolveAppDataDir(destDir);
  if (!appDataDir.empty()) removeLeftoverRooms(appDataDir);
  auto names = base::listDirectory(destDir);
  if (!names.ok()) return;
  const int self = base::currentProcessId();
  for (const std::string& name : names.value) {
    const int pid = stagedUpdaterProcess(name);
    if (pid > 0 && pid != self && !base::processRunning(pid)) (void)base::removeFile(joinPath(destDir, name));
  }
}

}  // namespace updater
