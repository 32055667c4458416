// Replacing the updater's own executable. A running program cannot
// overwrite its own file, so the new updater waits under a staged name and a
// hidden PowerShell helper moves it into place once this process has
// exited, recording the outcome in "updater.log".
#pragma once

#include <string>

#include "base/error.h"
#include "base/folder_lock.h"

namespace updater {

// Checks the two paths (same folder, different names), writes the helper
// script and starts it hidden; returns once the helper has started. With
// `folderLock` (the updater's lock on the folder) the helper holds the lock
// too until it ends: until then no other updater takes the folder, and none
// removes the staged file as one an ended run left behind.
base::Error scheduleUpdaterReplacement(const std::string& stagedPath, const std::string& targetPath,
                                       int parentPID, const base::FolderLock* folderLock = nullptr);

// A single-quoted literal of the script language: the text between
// apostrophes, with every character that language takes for a single quote
// (U+0027 and U+2018 to U+201B) doubled.
std::string scriptLiteral(const std::string& text);

// The helper script, self_update_helper.ps1 embedded at build time, with
// the absolute staged, target and log paths filled in as literals and the
// parent's process id as a number.
std::string helperScript(const std::string& stagedPath, const std::string& targetPath,
                         const std::string& logPath, int parentPID);

// The script as "-EncodedCommand" takes it: UTF-16LE without a byte-order
// mark, in standard Base64 with "=" padding.
std::string encodeScript(const std::string& script);

}  // namespace updater
