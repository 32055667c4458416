// The names the update takes for things of its own, and how a waiting room
// is laid out. Every such name begins with one prefix that no entry of an
// archive may use (plan.h refuses it): the waiting rooms, the folder's
// lock, the probes of the folders of targets. Inside a room nothing of the
// update's own can meet a waiting file either: the files wait below
// "files", under their targets' paths, and the journal and the volume's
// flush file lie beside that folder. So a file named "updater.lock",
// "journal" or ".volume-flush", the user's or the archive's, is an
// ordinary file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace updater {

inline constexpr std::string_view kReservedPrefix = ".palomir-update-";

// The lock of the application folder (base::tryLockFolder).
inline constexpr const char* kFolderLockName = ".palomir-update-lock";

// Inside a room: the folder the files wait in, and the journal (in the
// room at the top of the folder the update serves).
inline constexpr const char* kWaitingFilesFolder = "files";
inline constexpr const char* kJournalName = "journal";

// Whether a name's element lies in the update's own names (any letter
// case).
bool isReservedName(std::string_view element);

// Who made a room: a process, told from a later one given the same id by
// its start time (base::processStartTime), when the name records it.
struct RoomOwner {
  int pid = 0;
  std::optional<uint64_t> start;
};

// The name of this process's room: ".palomir-update-<id>-s<start>", and
// "-<n>" after it for n above 1 (when a room of the name is in the way).
std::string roomName(int n);

// The maker of a room from its name (also one without the start, as
// earlier versions named rooms); nothing for any other name.
std::optional<RoomOwner> roomOwner(std::string_view name);

// This process, as a room's owner.
const RoomOwner& thisProcess();

// The journal's lines, their paths relative to the folder whose room at the
// top holds the journal: "room <path>", "folder <path>", "moves".
inline constexpr std::string_view kRoomLine = "room ";
inline constexpr std::string_view kFolderLine = "folder ";
inline constexpr std::string_view kMovesLine = "moves";

}  // namespace updater
