// What runs of the updater ended from outside (the user, a shutdown, a
// crash) left behind, removed by the next run before it writes: the waiting
// rooms of runs that have ended, in the application folder and the per-user
// folder, with what their journals name, and the staged updaters
// ("updater.exe.<id>.pending", and "...pending.tmp" of earlier versions) of
// processes that no longer run.
//
// A room belongs to the process that made it, not to its id: once that
// process has ended, a later one given the same id does not keep the room.
// A room of a process that still runs is another updater's (two
// application folders may share the per-user folder) and stays.
//
// The per-user folder may be written by any program of the user, and the
// updater may run elevated. So everything here is walked from held folders
// (base::HeldFolder): a link named like a room or a staged updater, or put
// into a room, is removed as the link; a journal's path is followed element
// by element from the folder, inside it, and never through a link. Nothing
// that a link leads to is removed.
#pragma once

#include <string>

#include "base/held_folder.h"
#include "updater/writing/room_layout.h"

namespace updater {

// Removes what ended runs left in destDir and in its per-user folder
// (resolveAppDataDir; "" when none is in use), from one listing of each.
void removeLeftovers(const std::string& destDir, const std::string& appDataDir);

// Removes the rooms ended runs left at the top of `folder`, with what their
// journals name inside it.
void removeLeftoverRooms(const base::HeldFolder& folder);

// Whether the room's maker has ended: its id held by no process, or by one
// that started at another time than the room's. This process's own id
// counts as ended unless the start is this process's too.
bool isEndedRunsRoom(const RoomOwner& owner);

}  // namespace updater
