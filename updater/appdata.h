// The per-user copy of an update: entries of the per-user set (databases,
// caches, window settings, logs) are also written into the application's
// folder under APPDATA, when that folder is already in use. The user's own
// main database, restore database and window settings are never replaced.
// The writing itself (through the update's waiting room in that folder, as
// every file) is the update's (updater/writing/).
#pragma once

#include <string>

namespace updater {

// "Palomir-" and the first 8 lower-case hex digits of the MD5 of the
// trimmed "datas/soft.txt" + "|" + trimmed "datas/up.txt" under workDir;
// "Palomir" when neither file can be read or both are blank.
std::string resolveBrandDirName(const std::string& workDir);

// APPDATA joined with the brand folder name, when that folder exists and
// holds one of its markers ("Palomir.db", "db", "window.cfg": a folder, or
// a file larger than 0 bytes); otherwise "" (nothing is synced).
std::string resolveAppDataDir(const std::string& workDir);

// Whether an entry (its decoded name) belongs to the per-user set.
bool isAppDataSyncable(const std::string& name, bool isDir);

// Whether the per-user copy at `target` must not be written: the target is
// the user's own main database, restore database or window settings
// ("palomir.db", "palomirrestore.db", "window.cfg" in any letter case) and
// something is already there.
bool keepsUserCopy(const std::string& target);

}  // namespace updater
