#include "updater/writing/staging.h"

#include <algorithm>
#include <deque>
#include <exception>
#include <mutex>
#include <system_error>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "updater/appdata.h"
#include "updater/paths.h"
#include "updater/ui.h"
#include "updater/writing/background_closer.h"
#include "updater/writing/entry_copy.h"
#include "updater/writing/entry_rules.h"
#include "updater/writing/leftovers.h"
#include "updater/writing/writing_progress.h"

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

uint64_t bytesToRead(const ExtractionPlan& plan, const std::vector<ziparchive::ZipEntry>& entries) {
  uint64_t total = 0;
  for (size_t index : plan.files) {
    const uint64_t size = entries[index].uncompressedSize;
    total += plan.placements[index]->userCopy ? 2 * size : size;
  }
  return total;
}

// How many entries are written at once when the options leave it to the
// machine: one a core, within bounds (each holds a copy buffer and an
// inflater, a few hundred KiB).
size_t stagingThreads(const StagingOptions& options) {
  if (options.threads > 0) return options.threads;
  const size_t cores = std::thread::hardware_concurrency();
  return std::clamp<size_t>(cores, 1, kMostStagingThreads);
}

// Writes the staged files: first, on the calling thread and in archive
// order, the folders of the targets, their rooms and what each file needs
// of them (the rooms and the journal are not shared between threads);
// then several entries at once, each inflated, checked and written into its
// room by one of the writing threads, which take the files in archive
// order, and flushed, stamped and closed on the closer's threads. What
// fails is reported as one file at a time would have found it: the first
// failure in archive order.
class Staging {
 public:
  Staging(StagedUpdate& staged, const StagingOptions& options)
      : reader_(*staged.archive),
        staged_(staged),
        plan_(staged.plan),
        options_(options),
        destRoot_(cleanPath(plan_.destDir)),
        appDataRoot_(cleanPath(plan_.appDataDir)),
        progress_(bytesToRead(plan_, reader_.entries()), kWritingProgressEnd),
        closer_(kFilesInFlight) {}

  base::Error run() {
    postUIUpdate(0, "updater.extracting");
    prepare();
    const size_t wanted = std::min(stagingThreads(options_), limit_);
    std::vector<std::thread> writers;
    for (size_t i = 1; i < wanted; ++i) {
      try {
        writers.emplace_back([this] { writeFilesCatching(); });
      } catch (const std::system_error&) {
        break;  // no more threads to be had: fewer write
      }
    }
    writeFilesCatching();
    for (std::thread& t : writers) t.join();
    settle(0);
    if (fault_) {
      // An unexpected fault goes on up, as on one thread, once nothing of
      // the staging is left.
      (void)fail();
      std::rethrow_exception(fault_);
    }
    if (failedAt_ == kNone) flushVolumes();
    if (failedAt_ != kNone) return fail();
    return {};
  }

 private:
  static constexpr size_t kNone = static_cast<size_t>(-1);

  struct Closing {
    size_t file;  // into staged_.files
    bool userCopy;
    std::shared_ptr<BackgroundCloser::Closing> closing;
  };

  // In archive order, before anything is written: the folders made, each
  // file's room and its per-user copy's. Stops at the first failure, which
  // the writing threads then report unless a file before it fails too.
  void prepare() {
    const auto& entries = reader_.entries();
    staged_.files.reserve(plan_.files.size());
    userCopies_.reserve(plan_.files.size());
    for (size_t i = 0; i < entries.size(); ++i) {
      if (!plan_.placements[i]) continue;
      if (entries[i].isDirectory) {
        makeFolder(i);
        continue;
      }
      const size_t k = staged_.files.size();
      staged_.files.push_back(StagedFile{});
      userCopies_.push_back(false);
      StagedFile& f = staged_.files.back();
      f.entry = i;
      const Placement& p = *plan_.placements[i];
      if (p.superseded) {
        f.state = StagedFile::State::superseded;
        continue;
      }
      const std::string folder = folderOf(plan_.dest(p));
      makeFolders(folder, destRoot_, *staged_.rooms);
      auto room = staged_.rooms->roomFor(folder);
      if (!room.ok()) {
        limit_ = k;
        noteFailure(k, entryError(p, room.err));
        return;
      }
      f.room = room.value;
      if (!p.userCopy || !staged_.userRooms) continue;
      // A per-user copy without a room is only not made.
      const std::string userFolder = folderOf(plan_.appDataTarget(p));
      makeFolders(userFolder, appDataRoot_, *staged_.userRooms);
      auto userRoom = staged_.userRooms->roomFor(userFolder);
      f.userRoom = userRoom.value;
      userCopies_[k] = userRoom.ok();
    }
    limit_ = staged_.files.size();
  }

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
      for (auto m = missing.rbegin(); m != missing.rend() && base::isDirectory(*m); ++m) {
        staged_.foldersMade.push_back(*m);
      }
    }
    // Entries come folder by folder: the next file is most often here too.
    lastFolder_ = folder;
  }

  // An unexpected fault on a writing thread stops them all and is thrown
  // again by run().
  void writeFilesCatching() {
    try {
      writeFiles();
    } catch (...) {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!fault_) fault_ = std::current_exception();
      failedAt_ = 0;
    }
  }

  // One writing thread: the next file in archive order, until none is left
  // or a file before it has failed.
  void writeFiles() {
    std::string lastWaitingFolder;
    for (;;) {
      size_t k;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (next_ >= limit_ || next_ > failedAt_) return;
        k = next_++;
      }
      if (base::Error err = stageFile(k, lastWaitingFolder)) noteFailure(k, err);
    }
  }

  // The folders of a waiting file in its room, which mirror those of its
  // target; they go with the room. Two threads may make one at once.
  static void makeWaitingFolder(const std::string& waiting, std::string& last) {
    const std::string folder = folderOf(waiting);
    if (folder == last) return;
    (void)base::createDirectories(folder);
    last = folder;
  }

  CopyProgress counted() {
    return [this](size_t bytes) { progress_.add(bytes); };
  }

  base::Error stageFile(size_t k, std::string& lastWaitingFolder) {
    StagedFile& f = staged_.files[k];
    const Placement& p = staged_.placement(f);
    auto stream = reader_.openEntry(f.entry);
    if (!stream.ok()) return entryError(p, stream.err);
    if (f.state == StagedFile::State::superseded) {
      if (base::Error err = readToEnd(*stream.value, counted())) return entryError(p, err);
      return {};
    }
    const std::string dest = plan_.dest(p);
    if (base::isDirectory(dest)) return entryError(p, base::Error::New("已有同名的文件夹: " + dest));
    const std::string waiting = staged_.waitingPath(k);
    makeWaitingFolder(waiting, lastWaitingFolder);
    // Under its own name: one the system refuses fails here.
    auto file = base::createFile(waiting);
    if (!file.ok()) return entryError(p, file.err);
    f.waiting = true;
    if (base::Error err = copyEntry(*stream.value, *file.value, counted())) {
      // Closed first: Windows removes no file that is still open.
      (void)file.value->close();
      staged_.removeWaitingFile(k, false);
      return entryError(p, err);
    }
    handOver(k, std::move(file.value), false);
    const uint64_t size = reader_.entries()[f.entry].uncompressedSize;
    if (!userCopies_[k] || !writesUserCopy(plan_.appDataTarget(p))) {
      progress_.add(p.userCopy ? size : 0);
      return {};
    }
    stageUserCopy(k, lastWaitingFolder);
    return {};
  }

  // The per-user copy, read from the archive once more. Its failures only
  // mean that it is not made.
  void stageUserCopy(size_t k, std::string& lastWaitingFolder) {
    StagedFile& f = staged_.files[k];
    auto stream = reader_.openEntry(f.entry);
    if (!stream.ok()) return;
    const std::string waiting = staged_.userWaitingPath(k);
    makeWaitingFolder(waiting, lastWaitingFolder);
    auto file = base::createFile(waiting);
    if (!file.ok()) return;
    f.userWaiting = true;
    if (base::Error err = copyEntry(*stream.value, *file.value, counted())) {
      (void)file.value->close();
      staged_.removeWaitingFile(k, true);
      return;
    }
    handOver(k, std::move(file.value), true);
  }

  // The written file goes to be flushed, stamped and closed; the oldest in
  // flight are waited for while too many are.
  void handOver(size_t k, std::unique_ptr<base::FileWriter> file, bool userCopy) {
    const FlushMode flush = options_.flush == StagingOptions::Flush::batched    ? FlushMode::toDevice
                            : options_.flush == StagingOptions::Flush::eachFile ? FlushMode::whole
                                                                                : FlushMode::none;
    auto closing = closer_.close(std::move(file), flush);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      closing_.push_back({k, userCopy, std::move(closing)});
    }
    settle(kFilesInFlight);
  }

  // Once every file is closed: one flush of the device's cache of each
  // volume that holds a room with files, which makes every file sent on to
  // it durable (FileWriter::flushToDevice).
  void flushVolumes() {
    if (options_.flush != StagingOptions::Flush::batched) return;
    std::vector<bool> used(staged_.rooms->roomCount());
    std::vector<bool> userUsed(staged_.userRooms ? staged_.userRooms->roomCount() : 0);
    for (size_t k = 0; k < staged_.files.size(); ++k) {
      const StagedFile& f = staged_.files[k];
      if (f.waiting && !used[f.room]) {
        used[f.room] = true;
        if (base::Error err = staged_.rooms->flushVolume(f.room)) {
          noteFailure(k, entryError(staged_.placement(f), err));
          return;
        }
      }
      if (f.userWaiting && !userUsed[f.userRoom]) {
        userUsed[f.userRoom] = true;
        // A per-user copy that may not be durable is only not made.
        if (staged_.userRooms->flushVolume(f.userRoom)) {
          for (size_t j = 0; j < staged_.files.size(); ++j) {
            StagedFile& g = staged_.files[j];
            if (g.userWaiting && g.userRoom == f.userRoom) staged_.removeWaitingFile(j, true);
          }
        }
      }
    }
  }

  // Waits for the oldest files in flight until at most `left` are. A file
  // that failed there is noted as failed; a per-user copy is only not made.
  void settle(size_t left) {
    for (;;) {
      Closing c;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (closing_.size() <= left) return;
        c = std::move(closing_.front());
        closing_.pop_front();
      }
      base::Result<base::FileStamp> closed = closer_.waitUntilClosed(*c.closing);
      StagedFile& f = staged_.files[c.file];
      if (closed.ok()) {
        (c.userCopy ? f.userStamp : f.stamp) = closed.value;
      } else if (c.userCopy) {
        staged_.removeWaitingFile(c.file, true);
      } else {
        noteFailure(c.file, entryError(staged_.placement(f), closed.err));
      }
    }
  }

  // Keeps the failure of the earliest file in archive order.
  void noteFailure(size_t k, const base::Error& err) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (k >= failedAt_) return;
    failedAt_ = k;
    failure_ = err;
  }

  // Nothing of the staging stays: every waiting file, its rooms and every
  // folder made are removed; every close has been waited for (Windows
  // removes no file that is still open).
  base::Error fail() {
    // The rooms first: one made on another volume may lie in a folder made.
    staged_.rooms.reset();
    staged_.userRooms.reset();
    staged_.removeFoldersMade();
    return failure_;
  }

  ziparchive::ZipReader& reader_;  // read by every writing thread at once (its reads name their offsets)
  StagedUpdate& staged_;
  const ExtractionPlan& plan_;
  const StagingOptions& options_;
  // The folders above these are not the update's to make.
  const std::string destRoot_;
  const std::string appDataRoot_;
  WritingProgress progress_;
  // Made by prepare(), before the writing threads start.
  std::string lastFolder_;
  std::vector<bool> userCopies_;  // by file: its per-user copy has a room
  size_t limit_ = 0;              // the files to write: those before it

  std::mutex mutex_;  // guards what follows it
  size_t next_ = 0;   // the next file to write
  size_t failedAt_ = kNone;
  base::Error failure_;          // of the file at failedAt_
  std::exception_ptr fault_;     // what a writing thread threw, if one did
  std::deque<Closing> closing_;  // oldest first
  // Last: its threads end before anything else goes.
  BackgroundCloser closer_;
};

}  // namespace

StagedUpdate::~StagedUpdate() {
  // The rooms go with whatever still waits in them; one made on another
  // volume may lie in a folder made.
  rooms.reset();
  userRooms.reset();
  if (!movesBegan) removeFoldersMade();
}

std::string StagedUpdate::relativePath(size_t k) const {
  const Placement& p = placement(files[k]);
  // The staged updater's target is a file of its own at the top.
  return p.updaterEntry ? plan.stagedUpdater.substr(plan.stagedUpdater.find_last_of("\\/") + 1) : cleanPath(p.name);
}

std::string StagedUpdate::waitingPath(size_t k) const { return rooms->pathOf(files[k].room, relativePath(k)); }

std::string StagedUpdate::userWaitingPath(size_t k) const {
  return userRooms->pathOf(files[k].userRoom, cleanPath(placement(files[k]).name));
}

void StagedUpdate::removeWaitingFile(size_t k, bool userCopy) {
  StagedFile& f = files[k];
  if (userCopy && f.userWaiting) (void)userRooms->removeWaiting(f.userRoom, cleanPath(placement(f).name));
  if (!userCopy && f.waiting) (void)rooms->removeWaiting(f.room, relativePath(k));
  (userCopy ? f.userWaiting : f.waiting) = false;
}

void StagedUpdate::removeWaiting(size_t k) {
  removeWaitingFile(k, false);
  removeWaitingFile(k, true);
}

void StagedUpdate::removeFoldersMade() {
  for (auto m = foldersMade.rbegin(); m != foldersMade.rend(); ++m) (void)base::removeDirectory(*m);
  foldersMade.clear();
}

base::Result<std::unique_ptr<StagedUpdate>> stageUpdate(const std::string& zipPath, const std::string& destDir,
                                                        const StagingOptions& options) {
  const std::string appDataDir = resolveAppDataDir(destDir);
  removeLeftovers(destDir, appDataDir);
  // The reader takes a path the system understands as it is.
  auto opened = ziparchive::ZipReader::open(base::systemPathForm(zipPath));
  if (!opened.ok()) return {nullptr, base::Error::Wrap("打开 zip 失败: ", opened.err)};
  auto staged = std::make_unique<StagedUpdate>();
  staged->archive = std::move(opened.value);
  const std::vector<ziparchive::ZipEntry>& entries = staged->archive->entries();
  auto planned = planExtraction(entries, destDir, appDataDir);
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

}  // namespace updater
