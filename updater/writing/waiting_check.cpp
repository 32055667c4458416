#include "updater/writing/waiting_check.h"

#include <string>
#include <unordered_map>

#include "base/files.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/writing/entry_copy.h"

namespace updater {

namespace {

// What the listings of the rooms' folders show: each folder is listed once,
// when a file in it is first looked at (files come folder by folder).
class WaitingListings {
 public:
  // Why the file at `path` differs from the one written; nullptr when it
  // does not.
  const char* difference(const std::string& path, const base::FileStamp& written) {
    const size_t sep = path.find_last_of('\\');
    const std::string folder = path.substr(0, sep);
    auto listed = folders_.find(folder);
    if (listed == folders_.end()) listed = folders_.emplace(folder, list(folder)).first;
    auto found = listed->second.find(path.substr(sep + 1));
    if (found == listed->second.end()) return "missing";
    return found->second.sameVersion(written) ? nullptr : "changed";
  }

 private:
  // A folder that cannot be listed shows no file.
  static std::unordered_map<std::string, base::FileStamp> list(const std::string& folder) {
    std::unordered_map<std::string, base::FileStamp> byName;
    auto entries = base::listStamped(folder);
    for (const base::StampedEntry& e : entries.value) {
      if (!e.isDirectory) byName.emplace(e.name, e.stamp);
    }
    return byName;
  }

  std::unordered_map<std::string, std::unordered_map<std::string, base::FileStamp>> folders_;
};

}  // namespace

base::Error writeWaitingFileAgain(StagedUpdate& staged, size_t k, bool userCopy, const char* why) {
  StagedFile& f = staged.files[k];
  const std::string path = userCopy ? staged.userWaitingPath(k) : staged.waitingPath(k);
  logMsg("[UpdateDiag] waiting_file_rewritten file=%q path=%q reason=%s", staged.placement(f).name, path, why);
  staged.removeWaitingFile(k, userCopy);
  auto stream = staged.archive->openEntry(f.entry);
  if (!stream.ok()) return stream.err;
  // Its folders in the room may have gone with it.
  if (base::Error err = base::createDirectories(folderOf(path))) return err;
  auto file = base::createFile(path);
  if (!file.ok()) return file.err;
  (userCopy ? f.userWaiting : f.waiting) = true;
  base::Error err = copyEntry(*stream.value, *file.value);
  if (!err) err = file.value->flush();
  base::Result<base::FileStamp> sealed{};
  if (!err) sealed = file.value->seal();
  if (!err) err = sealed.err;
  base::Error closed = file.value->close();
  if (!err) err = closed;
  if (err) {
    staged.removeWaitingFile(k, userCopy);
    return err;
  }
  (userCopy ? f.userStamp : f.stamp) = sealed.value;
  return {};
}

base::Error confirmWaitingFiles(StagedUpdate& staged) {
  WaitingListings listed;
  for (size_t k = 0; k < staged.files.size(); ++k) {
    StagedFile& f = staged.files[k];
    if (f.waiting) {
      if (const char* why = listed.difference(staged.waitingPath(k), f.stamp)) {
        if (base::Error err = writeWaitingFileAgain(staged, k, false, why)) {
          return entryError(staged.placement(f), base::Error::Wrap("等待中的文件已被删除或更改，且无法重新写入: ", err));
        }
      }
    }
    if (f.userWaiting) {
      if (const char* why = listed.difference(staged.userWaitingPath(k), f.userStamp)) {
        (void)writeWaitingFileAgain(staged, k, true, why);
      }
    }
  }
  return {};
}

}  // namespace updater
