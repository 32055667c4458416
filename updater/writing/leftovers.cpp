#include "updater/writing/leftovers.h"

#include <memory>
#include <optional>
#include <vector>

#include "base/files.h"
#include "base/process.h"
#include "base/process_start.h"
#include "updater/paths.h"
#include "updater/writing/entry_rules.h"

namespace updater {

namespace {

// What a leftover room's journal says.
struct Journal {
  std::vector<std::string> rooms;
  std::vector<std::string> folders;  // in the order made
  bool movesBegan = false;
};

Journal parseJournal(const std::string& text) {
  Journal j;
  size_t start = 0;
  // Only whole lines: a run ended in the middle of one wrote no more.
  for (size_t end; (end = text.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.data() + start, end - start);
    if (line.substr(0, kRoomLine.size()) == kRoomLine) j.rooms.emplace_back(line.substr(kRoomLine.size()));
    if (line.substr(0, kFolderLine.size()) == kFolderLine) j.folders.emplace_back(line.substr(kFolderLine.size()));
    if (line == kMovesLine) j.movesBegan = true;
  }
  return j;
}

// The elements of a journal's path inside the folder whose room holds the
// journal (`folderFull`, its full path): relative, or full as earlier
// versions wrote them. Nothing for a path that is not inside, names the
// folder itself, or climbs.
std::optional<std::vector<std::string>> elementsWithin(const std::string& folderFull, const std::string& path) {
  std::string relative = path;
  if (volumeNameLength(path) > 0 || (!path.empty() && (path[0] == '\\' || path[0] == '/'))) {
    auto full = base::fullPath(path);
    const std::string prefix = cleanPath(folderFull) + "\\";
    if (!full.ok()) return std::nullopt;
    const std::string cleaned = cleanPath(full.value);
    if (cleaned.compare(0, prefix.size(), prefix) != 0) return std::nullopt;
    relative = cleaned.substr(prefix.size());
  }
  std::vector<std::string> elements;
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find_first_of("\\/", start);
    if (end == std::string::npos) end = relative.size();
    const std::string element = relative.substr(start, end - start);
    if (element.empty() || element == "." || element == "..") return std::nullopt;
    elements.push_back(element);
    start = end + 1;
  }
  return elements;
}

// The folder that holds a path's last element, reached from `root` one
// element at a time, each a real folder opened without following it.
class Walk {
 public:
  Walk(const base::HeldFolder& root, const std::vector<std::string>& elements) : at_(&root) {
    for (size_t i = 0; i + 1 < elements.size() && at_; ++i) {
      auto next = at_->openFolder(elements[i]);
      held_ = std::move(next.value);
      at_ = held_.get();
    }
  }
  // Null when a link, a file or nothing is on the way.
  const base::HeldFolder* parent() const { return at_; }

 private:
  const base::HeldFolder* at_;
  std::unique_ptr<base::HeldFolder> held_;
};

// A journal is only believed for what an update of this folder can have
// made: rooms of ended runs and folders, inside the folder.
void followJournal(const base::HeldFolder& folder, const Journal& journal) {
  auto folderFull = base::fullPath(folder.path());
  if (!folderFull.ok()) return;
  for (const std::string& room : journal.rooms) {
    auto elements = elementsWithin(folderFull.value, room);
    if (!elements) continue;
    auto owner = roomOwner(elements->back());
    if (!owner || !isEndedRunsRoom(*owner)) continue;
    Walk walk(folder, *elements);
    if (walk.parent()) (void)walk.parent()->removeTree(elements->back());
  }
  if (journal.movesBegan) return;
  for (auto f = journal.folders.rbegin(); f != journal.folders.rend(); ++f) {
    auto elements = elementsWithin(folderFull.value, *f);
    if (!elements) continue;
    // Only an empty one goes: whatever was put there since stays.
    Walk walk(folder, *elements);
    if (walk.parent()) (void)walk.parent()->removeEmptyFolder(elements->back());
  }
}

void removeRoom(const base::HeldFolder& folder, const base::StampedEntry& entry) {
  auto room = entry.isDirectory && !entry.isLink ? folder.openFolder(entry.name)
                                                 : base::Result<std::unique_ptr<base::HeldFolder>>{};
  if (!room.value) {
    // Named like a room, but a link or a file: it goes itself.
    (void)folder.removeFileOrLink(entry.name);
    return;
  }
  auto journal = room.value->readFile(kJournalName);
  if (journal.ok()) followJournal(folder, parseJournal(journal.value));
  (void)room.value->removeWhole();
}

// The rooms of ended runs in `folder`, and with `stagedUpdaters` the staged
// updaters of processes that no longer run, from one listing.
void sweep(const base::HeldFolder& folder, bool stagedUpdaters) {
  auto entries = folder.list();
  if (!entries.ok()) return;
  const int self = base::currentProcessId();
  for (const base::StampedEntry& e : entries.value) {
    if (auto owner = roomOwner(e.name)) {
      if (isEndedRunsRoom(*owner)) removeRoom(folder, e);
      continue;
    }
    if (!stagedUpdaters) continue;
    // A folder of that name is not the update's: removeFileOrLink leaves it.
    const int pid = stagedUpdaterProcess(e.name);
    if (pid > 0 && pid != self && !base::processRunning(pid)) (void)folder.removeFileOrLink(e.name);
  }
}

}  // namespace

bool isEndedRunsRoom(const RoomOwner& owner) {
  const RoomOwner& self = thisProcess();
  if (owner.pid == self.pid) return !(owner.start && self.start && *owner.start == *self.start);
  if (!base::processRunning(owner.pid)) return true;
  if (!owner.start) return false;  // another updater's, as far as can be told
  const std::optional<uint64_t> now = base::processStartTime(owner.pid);
  return now && *now != *owner.start;
}

void removeLeftoverRooms(const base::HeldFolder& folder) { sweep(folder, false); }

void removeLeftovers(const std::string& destDir, const std::string& appDataDir) {
  if (!appDataDir.empty()) {
    auto user = base::HeldFolder::open(appDataDir);
    if (user.ok()) sweep(*user.value, false);
  }
  auto app = base::HeldFolder::open(destDir);
  if (app.ok()) sweep(*app.value, true);
}

}  // namespace updater
