// Where the written files of an update wait for their moves: a folder of the
// update's own at the top of the folder it serves (the application folder,
// the per-user folder), named for this process (room_layout.h), in which
// each file waits under its target's path relative to that folder, below
// "files", so that the very write of a waiting file is made under its own
// name (a name the system refuses fails there, before anything stops).
// Beside its target a waiting file would take a name the application or
// another program may use for its own files (a save through "<name>.tmp",
// say), and either would take the other's. A file moves from the room to
// its target in one rename, as long as both lie on one volume: a folder of
// targets on another volume (a junction, a mounted drive) gets a room of its
// own on that volume.
//
// Each room is made and held open by this process (base::HeldFolder), and
// what the update keeps there for itself (the journal, the volume's flush
// file) and removes from there (a waiting file, the room at the end) is
// reached from that handle, never through a link put there meanwhile.
//
// A run that is ended from outside leaves its rooms; the next run removes
// them (leftovers.h) before it writes its own. So that it can, the room at
// the top keeps a journal: the rooms made elsewhere, and the folders the
// update made for its targets, which go again, when still empty, if the
// run ended before its moves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/append_file.h"
#include "base/error.h"
#include "base/held_folder.h"

namespace updater {

class WaitingRooms {
 public:
  // Makes the room at the top of `root` (an existing folder).
  static base::Result<std::unique_ptr<WaitingRooms>> make(const std::string& root);
  // Removes every room with whatever is still in it.
  ~WaitingRooms();
  WaitingRooms(const WaitingRooms&) = delete;
  WaitingRooms& operator=(const WaitingRooms&) = delete;

  // The room for files bound for `folder` (an existing folder inside the
  // root): the one at the top, unless `folder` lies on another volume; then
  // the one made on that volume, at the first of its folders asked for,
  // where rooms ended runs left are removed first. First a file is made
  // in `folder` and removed again: a folder that refuses new files (or is
  // no folder) fails here, before anything stops, and not at its moves.
  base::Result<uint16_t> roomFor(const std::string& folder);

  // Where the file whose target is `relative` (to the root) waits in `room`.
  std::string pathOf(uint16_t room, const std::string& relative) const;

  // Removes the waiting file of `relative` in `room` (a link put in its
  // place as the link), reached from the room's handle.
  base::Error removeWaiting(uint16_t room, const std::string& relative) const;

  size_t roomCount() const { return rooms_.size(); }
  const std::string& roomPath(uint16_t room) const { return rooms_[room].folder->path(); }
  // Makes every file written to the room's volume durable
  // (base::HeldFolder::flushVolume).
  base::Error flushVolume(uint16_t room) const { return rooms_[room].folder->flushVolume(); }

  // Notes a folder the update made for its targets, so that the next run
  // can remove it when this one ends before its moves.
  void noteFolderMade(const std::string& folder);
  // The moves begin: from here on the folders made hold placed files.
  void noteMovesBegin();

 private:
  struct Room {
    std::unique_ptr<base::HeldFolder> folder;
    uint64_t volume = 0;
  };
  WaitingRooms(std::string root, Room top, std::unique_ptr<base::AppendFile> journal);
  void note(const std::string& line);
  // The journal's form of a path inside the root: relative to it; "" for
  // one outside.
  std::string relativeToRoot(const std::string& path) const;

  const std::string root_;   // cleaned, as given
  std::vector<Room> rooms_;  // the one at the top first
  std::unique_ptr<base::AppendFile> journal_;
  // The folders asked for and their rooms, by their paths as given.
  std::unordered_map<std::string, uint16_t> folders_;
};

}  // namespace updater
