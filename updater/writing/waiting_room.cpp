#include "updater/writing/waiting_room.h"

#include <charconv>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "updater/paths.h"
#include "updater/writing/entry_rules.h"

namespace updater {

namespace {

constexpr std::string_view kRoomPrefix = ".palomir-update-";
constexpr const char* kJournal = "journal";
// The journal's lines: "room <path>", "folder <path>", "moves".
constexpr std::string_view kRoomLine = "room ";
constexpr std::string_view kFolderLine = "folder ";
constexpr std::string_view kMovesLine = "moves";

bool parseNumber(std::string_view text, size_t* number) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
  return ec == std::errc() && end == text.data() + text.size();
}

// A room that does not exist yet, at the top of `folder`: this process's
// name, or with "-2", "-3"... after it when a room of that name could not
// be removed.
base::Result<std::string> makeRoomIn(const std::string& folder) {
  const std::string base = joinPath(folder, base::format("%s%d", kRoomPrefix, base::currentProcessId()));
  for (int n = 1;; ++n) {
    const std::string path = n == 1 ? base : base::format("%s-%d", base, n);
    if (base::pathExists(path)) continue;
    if (base::Error err = base::createDirectories(path)) return {"", err};
    return {path, {}};
  }
}

// What a leftover room's journal says.
struct Journal {
  std::vector<std::string> rooms;
  std::vector<std::string> folders;  // in the order made
  bool movesBegan = false;
};

Journal readJournal(const std::string& room) {
  Journal j;
  auto text = base::readWholeFile(joinPath(room, kJournal));
  if (!text.ok()) return j;
  size_t start = 0;
  // Only whole lines: a run ended in the middle of one wrote no more.
  for (size_t end; (end = text.value.find('\n', start)) != std::string::npos; start = end + 1) {
    std::string_view line(text.value.data() + start, end - start);
    if (line.substr(0, kRoomLine.size()) == kRoomLine) j.rooms.emplace_back(line.substr(kRoomLine.size()));
    if (line.substr(0, kFolderLine.size()) == kFolderLine) j.folders.emplace_back(line.substr(kFolderLine.size()));
    if (line == kMovesLine) j.movesBegan = true;
  }
  return j;
}

std::string lastElement(const std::string& path) {
  const size_t sep = path.find_last_of("\\/");
  return sep == std::string::npos ? path : path.substr(sep + 1);
}

void removeLeftoverRoom(const std::string& root, const std::string& room) {
  const Journal journal = readJournal(room);
  const FolderBounds inside(root);
  // A journal is only believed for what an update of this folder can have
  // made: rooms of its own names, and folders, inside the folder.
  for (const std::string& other : journal.rooms) {
    if (roomProcess(lastElement(other)) > 0 && inside.holdsFile(other)) (void)base::removeTree(other);
  }
  if (!journal.movesBegan) {
    for (auto f = journal.folders.rbegin(); f != journal.folders.rend(); ++f) {
      // Only an empty one goes: whatever was put there since stays.
      if (inside.holdsFile(*f)) (void)base::removeDirectory(*f);
    }
  }
  (void)base::removeTree(room);
}

}  // namespace

int roomProcess(const std::string& name) {
  if (name.compare(0, kRoomPrefix.size(), kRoomPrefix) != 0) return 0;
  std::string_view rest = std::string_view(name).substr(kRoomPrefix.size());
  const size_t dash = rest.find('-');
  size_t n = 0;
  if (dash != std::string_view::npos && !parseNumber(rest.substr(dash + 1), &n)) return 0;
  size_t pid = 0;
  if (!parseNumber(rest.substr(0, dash), &pid) || pid == 0 || pid > 0x7fffffff) return 0;
  return static_cast<int>(pid);
}

bool removeIfLeftoverRoom(const std::string& root, const std::string& name) {
  const int pid = roomProcess(name);
  if (pid == 0) return false;
  // A room of this process's id is from an ended one: this one has made none yet.
  if (pid == base::currentProcessId() || !base::processRunning(pid)) removeLeftoverRoom(root, joinPath(root, name));
  return true;
}

void removeLeftoverRooms(const std::string& root) {
  auto names = base::listDirectory(root);
  if (!names.ok()) return;
  for (const std::string& name : names.value) (void)removeIfLeftoverRoom(root, name);
}

base::Result<std::unique_ptr<WaitingRooms>> WaitingRooms::make(const std::string& root) {
  auto path = makeRoomIn(root);
  if (!path.ok()) return {nullptr, path.err};
  Room top{path.value, 0};
  auto volume = base::volumeOf(top.path);
  auto journal = base::AppendFile::open(joinPath(top.path, kJournal));
  base::Error err = volume.ok() ? journal.err : volume.err;
  if (err) {
    journal.value.reset();
    (void)base::removeTree(top.path);
    return {nullptr, err};
  }
  top.volume = volume.value;
  return {std::unique_ptr<WaitingRooms>(new WaitingRooms(std::move(top), std::move(journal.value))), {}};
}

WaitingRooms::WaitingRooms(Room top, std::unique_ptr<base::AppendFile> journal) : journal_(std::move(journal)) {
  rooms_.push_back(std::move(top));
}

WaitingRooms::~WaitingRooms() {
  journal_.reset();  // Windows removes no file that is still open
  for (auto r = rooms_.rbegin(); r != rooms_.rend(); ++r) (void)base::removeTree(r->path);
}

base::Result<uint16_t> WaitingRooms::roomFor(const std::string& folder) {
  if (auto known = folders_.find(folder); known != folders_.end()) return {known->second, {}};
  const std::string probe = joinPath(folder, base::format("%s%d.probe", kRoomPrefix, base::currentProcessId()));
  if (base::Error err = base::probeFileCreation(probe)) return {0, err};
  auto volume = base::volumeOf(folder);
  if (!volume.ok()) return {0, volume.err};
  uint16_t room = 0;
  while (room < rooms_.size() && rooms_[room].volume != volume.value) ++room;
  if (room == rooms_.size()) {
    if (rooms_.size() == UINT16_MAX) return {0, base::Error::New("too many volumes: " + folder)};
    // Noted before it is made: a run ended in between leaves nothing unnoted.
    const std::string planned = joinPath(folder, base::format("%s%d", kRoomPrefix, base::currentProcessId()));
    note(std::string(kRoomLine) + planned);
    auto path = makeRoomIn(folder);
    if (!path.ok()) return {0, path.err};
    if (path.value != planned) note(std::string(kRoomLine) + path.value);
    rooms_.push_back({path.value, volume.value});
  }
  folders_.emplace(folder, room);
  return {room, {}};
}

std::string WaitingRooms::pathOf(uint16_t room, const std::string& relative) const {
  return rooms_[room].path + "\\" + relative;
}

void WaitingRooms::noteFolderMade(const std::string& folder) { note(std::string(kFolderLine) + folder); }

void WaitingRooms::noteMovesBegin() { note(std::string(kMovesLine)); }

void WaitingRooms::note(const std::string& line) {
  // A journal that cannot be written only leaves more behind a killed run:
  // the room at the top is found by its name, those elsewhere and the
  // folders made only through the journal.
  (void)journal_->write(line + "\n");
}

}  // namespace updater
