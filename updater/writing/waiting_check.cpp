#include "updater/writing/waiting_check.h"

#include <optional>
#include <vector>

#include "base/files.h"
#include "updater/log.h"
#include "updater/writing/entry_copy.h"

namespace updater {

namespace {

// What one listing of each room shows: the stamp of each waiting file, by
// its number. A room that cannot be listed shows none.
class RoomListings {
 public:
  RoomListings(const WaitingRooms& rooms, size_t files) : byRoom_(rooms.roomCount()) {
    for (uint16_t r = 0; r < rooms.roomCount(); ++r) {
      auto entries = base::listStamped(rooms.roomPath(r));
      if (!entries.ok()) continue;
      byRoom_[r].resize(files);
      for (const base::StampedEntry& e : entries.value) {
        size_t number = 0;
        if (!e.isDirectory && WaitingRooms::numberOf(e.name, &number) && number < files) {
          byRoom_[r][number] = e.stamp;
        }
      }
    }
  }

  // Why the file differs from the one written; nullptr when it does not.
  const char* difference(uint16_t room, size_t number, const base::FileStamp& written) const {
    const auto& listed = byRoom_[room];
    if (number >= listed.size() || !listed[number]) return "missing";
    return listed[number]->sameVersion(written) ? nullptr : "changed";
  }

 private:
  std::vector<std::vector<std::optional<base::FileStamp>>> byRoom_;
};

// Writes the file again from the archive, flushed like the first time, and
// takes its new stamp.
base::Error writeAgain(StagedUpdate& staged, size_t k, bool userCopy, const char* why) {
  StagedFile& f = staged.files[k];
  const std::string path = userCopy ? staged.userWaitingPath(k) : staged.waitingPath(k);
  logMsg("[UpdateDiag] waiting_file_rewritten file=%q path=%q reason=%s", staged.placement(f).name, path, why);
  // A changed file is not written into: whoever changed it may hold it.
  (void)base::removeFile(path);
  auto stream = staged.archive->openEntry(f.entry);
  if (!stream.ok()) return stream.err;
  auto file = base::createFile(path);
  if (!file.ok()) return file.err;
  base::Error err = copyEntry(*stream.value, *file.value);
  if (!err) err = file.value->flush();
  base::Result<base::FileStamp> sealed{};
  if (!err) sealed = file.value->seal();
  if (!err) err = sealed.err;
  base::Error closed = file.value->close();
  if (!err) err = closed;
  if (err) {
    (void)base::removeFile(path);
    return err;
  }
  (userCopy ? f.userStamp : f.stamp) = sealed.value;
  return {};
}

}  // namespace

base::Error confirmWaitingFiles(StagedUpdate& staged) {
  const RoomListings listed(*staged.rooms, staged.files.size());
  std::optional<RoomListings> userListed;
  if (staged.userRooms) userListed.emplace(*staged.userRooms, staged.files.size());
  for (size_t k = 0; k < staged.files.size(); ++k) {
    StagedFile& f = staged.files[k];
    if (f.waiting) {
      if (const char* why = listed.difference(f.room, k, f.stamp)) {
        if (base::Error err = writeAgain(staged, k, false, why)) {
          return entryError(staged.placement(f), base::Error::Wrap("等待中的文件已被删除或更改，且无法重新写入: ", err));
        }
      }
    }
    if (f.userWaiting) {
      if (const char* why = userListed->difference(f.userRoom, k, f.userStamp)) {
        if (writeAgain(staged, k, true, why)) f.userWaiting = false;
      }
    }
  }
  return {};
}

}  // namespace updater
