// The guard's log: one routine, logPrint, sends every message where the run
// mode says (standard output, the log file beside the executable, nowhere).
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/append_file.h"
#include "base/error.h"

// The open log file in file mode, else null. Set once by initLogging; closed
// (not cleared) by closeLogging and by the signal watcher.
extern std::unique_ptr<base::AppendFile> logFile;

// Prepares the log destination for the current mode flags.
base::Error initLogging();

// Writes one message; never fails visibly.
void logPrint(std::string_view message);

// Closes the log file, if any; a second close does nothing.
void closeLogging();

namespace guard {

// The name of the log file, beside the executable.
inline constexpr const char* kLogFileName = "cloud_phone_monitor.log";

// "[YYYY-MM-DD HH:MM:SS] message" for a console line (without line break).
std::string consoleLine(std::string_view localTime, std::string_view message);

// The source-location tag that heads every file line ("guard_log.cpp:NN").
std::string logSourceTag();

// Opens (or creates) the log file at `path` for appending and writes the
// byte-order mark when the file is empty.
base::Result<std::unique_ptr<base::AppendFile>> openLogFile(const std::string& path);

}  // namespace guard
