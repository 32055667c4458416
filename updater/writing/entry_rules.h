// Which entries of the update archive are written, and where: the update's
// own control files are left out, the new updater is staged under a name of
// its own, a target must lie inside the application folder, and a name must
// name a plain file there (no stream of another file, no device).
#pragma once

#include <string>
#include <string_view>

namespace updater {

// The name's last element is one of "update.zip", "run.bat", "updater.exe"
// in any letter case, in any folder of the archive.
bool shouldSkipFile(const std::string& name);

// The cleaned name is "updater.exe" in any letter case: the updater at the
// top level of the archive.
bool isUpdaterArchiveFile(const std::string& name);

// A folder that targets must lie inside, judged on the full paths the
// system resolves them to. The folder's own full path is worked out once,
// not again for every entry.
class FolderBounds {
 public:
  explicit FolderBounds(const std::string& dir);

  // Inside the folder, or the folder itself.
  bool holds(const std::string& target) const { return !resolve(target).empty(); }

  // Inside the folder, not the folder itself: where a file may be written.
  // A file cannot take the folder's own place.
  bool holdsFile(const std::string& target) const;

 private:
  // The target's full path with a trailing separator; "" when it is not inside.
  std::string resolve(const std::string& target) const;

  std::string prefix_;  // "" when the folder's full path is not known: nothing is inside
};

// Whether `target` lies inside `destDir` (or is destDir itself), judged on
// the full paths the system resolves them to.
bool isInsideFolder(const std::string& destDir, const std::string& target);

// isInsideFolder, but not destDir itself: where a file entry may be written.
bool isFileTargetInsideFolder(const std::string& destDir, const std::string& target);

// Why a (cleaned, relative) entry name cannot name a plain file of the
// folder on Windows, whatever the file system would make of it; "" when it
// can. Refused: a colon (it would name a stream of another file, such as
// "main.exe:Zone.Identifier", or a drive), an element that is a device
// name (CON, PRN, AUX, NUL, COM1-9, LPT1-9, with or without an extension),
// and an element ending in a dot or a space (Windows drops those, so the
// name would reach another file).
std::string nameProblem(std::string_view name);

// The element of a (cleaned, relative) entry name that lies in the update's
// own names (room_layout.h: the waiting rooms, the folder's lock, the
// probes of folders), in any letter case; "" when none does. An entry
// there would be written over the update's own files, or they over it.
std::string reservedElement(std::string_view name);

// Where the new updater waits for the helper that puts it in place:
// "updater.exe.<process id>.pending" in the folder.
std::string stagedUpdaterPath(const std::string& destDir);

// The process id of a staged updater's file name, or of its temporary
// file ("updater.exe.<id>.pending", "updater.exe.<id>.pending.tmp", in any
// letter case); 0 for any other name.
int stagedUpdaterProcess(std::string_view fileName);

}  // namespace updater
