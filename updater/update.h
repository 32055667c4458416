// The update itself: write the new version of the application folder from
// "update.zip" into the update's own waiting rooms, stop the application and
// adb, confirm the waiting files, move them into place, start the new
// application, and hand a new updater executable to the self-replacement
// helper.
#pragma once

#include <string>

#include "base/error.h"

namespace updater {

// Runs the whole procedure on the calling (update) thread, reporting each
// stage to the progress window and the log. Returns an error only for the
// failures that end an update: another updater at work on the folder, or a
// folder that cannot be locked; no archive; a failed extraction (found
// before the application was stopped: a damaged archive, a folder, name or
// disk it cannot be written to; after it stopped, a waiting file changed
// that cannot be written again, or files that kept their old content
// through the moves, after which the application is started again), an
// application that cannot be started, a helper that cannot be scheduled.
// The lock that keeps a second updater out is room_layout.h's
// kFolderLockName in the folder (base::tryLockFolder).
base::Error performUpdate(const std::string& workDir, const std::string& exeName);

// One "executable_state" diagnostic line: size and MD5 of the file at
// `path`, or why they could not be read. Never fails.
void logExecutableState(const std::string& stage, const std::string& path);

// Starts the application at `exePath` again after an update that failed
// once the application had stopped (nothing moved, or some files kept their
// old content), with a log line; its failure is only logged.
void relaunchApplication(const std::string& exePath);

// Starts the application without arguments in its own folder, with its
// standard streams on the null device and a process group of its own, and
// returns at once.
base::Error launchApp(const std::string& path);

}  // namespace updater
