#include "updater/writing/waiting_room.h"

#include "base/files.h"
#include "base/file_stamp.h"
#include "base/format.h"
#include "base/process.h"
#include "updater/paths.h"
#include "updater/writing/leftovers.h"
#include "updater/writing/room_layout.h"

namespace updater {

namespace {

// Names of other rooms in the way are passed over, up to this many.
constexpr int kMostRoomNames = 100;

// A room of this process made at the top of the held folder, with the
// folder its files wait in.
base::Result<std::unique_ptr<base::HeldFolder>> makeRoomIn(const base::HeldFolder& folder) {
  base::Error err;
  for (int n = 1; n <= kMostRoomNames; ++n) {
    auto room = folder.makeFolder(roomName(n));
    err = room.err;
    // Whatever has the name (a room that could not be removed, a link) is
    // left as it is, and the next name taken.
    if (!room.ok() && base::isAlreadyExistsError(room.err)) continue;
    if (!room.ok()) break;
    auto files = room.value->makeFolder(kWaitingFilesFolder);
    if (!files.ok()) {
      (void)room.value->removeWhole();
      return {nullptr, files.err};
    }
    return {std::move(room.value), {}};
  }
  return {nullptr, err};
}

// The elements of a relative path.
std::vector<std::string> elementsOf(const std::string& relative) {
  std::vector<std::string> out;
  for (size_t start = 0; start <= relative.size();) {
    size_t end = relative.find_first_of("\\/", start);
    if (end == std::string::npos) end = relative.size();
    if (end > start) out.push_back(relative.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

}  // namespace

base::Result<std::unique_ptr<WaitingRooms>> WaitingRooms::make(const std::string& root) {
  auto folder = base::HeldFolder::open(root);
  if (!folder.ok()) return {nullptr, folder.err};
  auto room = makeRoomIn(*folder.value);
  if (!room.ok()) return {nullptr, room.err};
  auto volume = base::volumeOf(room.value->path());
  auto journal = room.value->createAppendFile(kJournalName);
  base::Error err = volume.ok() ? journal.err : volume.err;
  if (err) {
    journal.value.reset();
    (void)room.value->removeWhole();
    return {nullptr, err};
  }
  Room top{std::move(room.value), volume.value};
  return {std::unique_ptr<WaitingRooms>(new WaitingRooms(cleanPath(root), std::move(top), std::move(journal.value))),
          {}};
}

WaitingRooms::WaitingRooms(std::string root, Room top, std::unique_ptr<base::AppendFile> journal)
    : root_(std::move(root)), journal_(std::move(journal)) {
  rooms_.push_back(std::move(top));
}

WaitingRooms::~WaitingRooms() {
  journal_.reset();  // Windows removes no file that is still open
  for (auto r = rooms_.rbegin(); r != rooms_.rend(); ++r) (void)r->folder->removeWhole();
}

base::Result<uint16_t> WaitingRooms::roomFor(const std::string& folder) {
  if (auto known = folders_.find(folder); known != folders_.end()) return {known->second, {}};
  const std::string probe = joinPath(folder, base::format("%s%d.probe", kReservedPrefix, base::currentProcessId()));
  if (base::Error err = base::probeFileCreation(probe)) return {0, err};
  auto volume = base::volumeOf(folder);
  if (!volume.ok()) return {0, volume.err};
  uint16_t room = 0;
  while (room < rooms_.size() && rooms_[room].volume != volume.value) ++room;
  if (room == rooms_.size()) {
    if (rooms_.size() == UINT16_MAX) return {0, base::Error::New("too many volumes: " + folder)};
    auto held = base::HeldFolder::open(folder);
    if (!held.ok()) return {0, held.err};
    // A run ended before its moves may have left a room here that its
    // journal cannot lead to: the way to it goes through a link.
    removeLeftoverRooms(*held.value);
    // Noted before it is made: a run ended in between leaves nothing unnoted.
    const std::string planned = joinPath(folder, roomName(1));
    note(std::string(kRoomLine) + relativeToRoot(planned));
    auto made = makeRoomIn(*held.value);
    if (!made.ok()) return {0, made.err};
    if (made.value->path() != planned) note(std::string(kRoomLine) + relativeToRoot(made.value->path()));
    rooms_.push_back({std::move(made.value), volume.value});
  }
  folders_.emplace(folder, room);
  return {room, {}};
}

std::string WaitingRooms::pathOf(uint16_t room, const std::string& relative) const {
  return rooms_[room].folder->path() + "\\" + kWaitingFilesFolder + "\\" + relative;
}

base::Error WaitingRooms::removeWaiting(uint16_t room, const std::string& relative) const {
  std::vector<std::string> elements = elementsOf(relative);
  if (elements.empty()) return base::Error::New("remove: no name");
  elements.insert(elements.begin(), kWaitingFilesFolder);
  const base::HeldFolder* at = rooms_[room].folder.get();
  std::unique_ptr<base::HeldFolder> below;
  for (size_t i = 0; i + 1 < elements.size(); ++i) {
    auto next = at->openFolder(elements[i]);
    if (!next.ok()) return next.err;
    below = std::move(next.value);
    at = below.get();
  }
  return at->removeFileOrLink(elements.back());
}

std::string WaitingRooms::relativeToRoot(const std::string& path) const {
  const std::string cleaned = cleanPath(path);
  if (cleaned.size() <= root_.size() + 1 || cleaned.compare(0, root_.size(), root_) != 0 ||
      cleaned[root_.size()] != '\\') {
    return "";
  }
  return cleaned.substr(root_.size() + 1);
}

void WaitingRooms::noteFolderMade(const std::string& folder) {
  const std::string relative = relativeToRoot(folder);
  if (!relative.empty()) note(std::string(kFolderLine) + relative);
}

void WaitingRooms::noteMovesBegin() { note(std::string(kMovesLine)); }

void WaitingRooms::note(const std::string& line) {
  // A journal that cannot be written only leaves more behind a killed run:
  // the room at the top is found by its name, those elsewhere and the
  // folders made only through the journal.
  (void)journal_->write(line + "\n");
}

}  // namespace updater
