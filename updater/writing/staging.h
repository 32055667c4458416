// The first half of writing an update, done while the application still
// runs: every file the update writes is written into the update's own
// waiting room (waiting_room.h), each entry's CRC-32 and size checked as it
// is written, flushed to the disk, stamped and closed; the per-user copies
// alike, in a room of the per-user folder. Whatever fails here fails before
// anything is stopped, and leaves the folders as they were: every waiting
// file and folder made is removed. The second half, while the application
// is down, looks at the waiting files once more (waiting_check.h) and only
// moves them into place (placing.h).
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_stamp.h"
#include "updater/archive/zip_reader.h"
#include "updater/writing/plan.h"
#include "updater/writing/waiting_room.h"

namespace updater {

// How many written files are flushed and closed at once, on threads of
// their own, while the next ones are written; it bounds the handles an
// update holds whatever the archive holds.
inline constexpr size_t kFilesInFlight = 32;

// The window's bar while the files are written: from 0 up to this, with the
// bytes written; the moves take it on from here (placing.h).
inline constexpr int kWritingProgressEnd = 80;

struct StagedFile {
  enum class State {
    staged,      // its file waits in its room, ready to be moved
    superseded,  // a later entry goes to the same file (read and checked only)
  };
  size_t entry = 0;  // index into the archive's entries
  State state = State::staged;
  uint16_t room = 0;         // the room it waits in (StagedUpdate::rooms)
  uint16_t userRoom = 0;     // the room its per-user copy waits in (userRooms)
  bool waiting = false;      // its file is in its room
  bool userWaiting = false;  // its per-user copy's is in its room
  base::FileStamp stamp;     // of its file as written
  base::FileStamp userStamp;
};

// What staging leaves for the placing: the plan and, in archive order, each
// file entry's state, with the rooms where the files wait (each under its
// target's path relative to the folder), and the archive, open, to write a
// file again that was found changed. Whatever still waits when it goes (an update
// that ended before every file was placed) is removed with its rooms.
class StagedUpdate {
 public:
  StagedUpdate() = default;
  ~StagedUpdate();
  StagedUpdate(const StagedUpdate&) = delete;
  StagedUpdate& operator=(const StagedUpdate&) = delete;

  const Placement& placement(const StagedFile& f) const { return *plan.placements[f.entry]; }
  // Where files[k] and its per-user copy wait.
  std::string waitingPath(size_t k) const;
  std::string userWaitingPath(size_t k) const;
  // Removes files[k]'s waiting files still there.
  void removeWaiting(size_t k);
  // Removes one of them (its per-user copy's with `userCopy`), reached from
  // its room's handle.
  void removeWaitingFile(size_t k, bool userCopy);
  // Removes the folders made for the targets, where still empty: nothing
  // was moved into them.
  void removeFoldersMade();

  ExtractionPlan plan;
  std::vector<StagedFile> files;  // one for each of plan.files
  std::unique_ptr<ziparchive::ZipReader> archive;
  std::unique_ptr<WaitingRooms> rooms;      // in the application folder
  std::unique_ptr<WaitingRooms> userRooms;  // in the per-user folder; null when it is not in use
  // The folders made for the targets, in the order made: they go again with
  // an update that ends before its moves.
  std::vector<std::string> foldersMade;
  bool movesBegan = false;

 private:
  // Where files[k] (or its per-user copy) waits, relative to its room's files.
  std::string relativePath(size_t k) const;
};

// The most entries written at once, whatever the machine's cores.
inline constexpr size_t kMostStagingThreads = 8;

struct StagingOptions {
  // How every file gets to the disk before anything moves.
  enum class Flush {
    // Each sent on to the device as it closes, then one flush of each
    // volume's device cache once all are written: what the update does.
    batched,
    eachFile,  // each waited for as it closes (FlushFileBuffers, fsync)
    none,      // not at all: the benchmark alone, to show what it costs
  };
  Flush flush = Flush::batched;
  // Entries written at once; 0: one a core, at most kMostStagingThreads.
  size_t threads = 0;
};

// Stages the archive's files over destDir. Before anything is written:
// what ended runs left is removed (leftovers.h), the archive opens ("打开 zip 失败: ...") and holds something to write ("zip 文件为空"),
// every name can be written as it stands (plan.h), and the volume has room
// for every new file at once, the per-user copies and a margin
// ("磁盘空间不足: 更新需要 3.4 MB, 可用 0.9 MB"). A write that fails gives the
// error of its entry ("解压 <name> 失败: ...", "暂存更新器失败: ..."). The
// window's bar moves with the bytes written, up to kWritingProgressEnd.
base::Result<std::unique_ptr<StagedUpdate>> stageUpdate(const std::string& zipPath, const std::string& destDir,
                                                        const StagingOptions& options = {});

}  // namespace updater
