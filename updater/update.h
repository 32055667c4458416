// The update itself: stop the application and adb, extract "update.zip"
// over the application folder, start the new application, and hand a new
// updater executable to the self-replacement helper.
#pragma once

#include <string>

#include "base/error.h"

namespace updater {

// Runs the whole procedure on the calling (update) thread, reporting each
// stage to the progress window and the log. Returns an error only for the
// four failures that end an update: no archive, a failed extraction (or an
// archive, folder or disk found unfit for it before the application was
// stopped), an application that cannot be started, a helper that cannot be
// scheduled.
base::Error performUpdate(const std::string& workDir, const std::string& exeName);

// One "executable_state" diagnostic line: size and MD5 of the file at
// `path`, or why they could not be read. Never fails.
void logExecutableState(const std::string& stage, const std::string& path);

// Starts the application without arguments in its own folder, with its
// standard streams on the null device and a process group of its own, and
// returns at once.
base::Error launchApp(const std::string& path);

}  // namespace updater
