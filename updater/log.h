// The updater's log "updater.log" in the application folder: one line per
// call, "[YYYY-MM-DD HH:MM:SS] message\n", written whole in one write and
// flushed at once. Both threads write to it; the replacement helper appends
// to the same file, which is why it is opened shared and in append mode.
#pragma once

#include <string>
#include <string_view>

#include "base/format.h"

namespace updater {

// Opens workDir\updater.log for appending (never truncating) and writes the
// two opening lines. When the file cannot be opened the run goes on without
// a log.
void initLog(const std::string& workDir);

// Closes the log; later logMsg calls write nothing.
void closeLog();

// Writes one finished message as a log line (time prefix, line feed, flush).
void writeLogLine(std::string_view message);

// Whether a log is open right now.
bool logIsOpen();

// Formats the message and logs it. The format always passes through the
// formatter, also without arguments, so "%%" becomes "%".
template <class... Args>
void logMsg(std::string_view fmt, const Args&... args) {
  if (!logIsOpen()) return;
  writeLogLine(base::format(fmt, args...));
}

}  // namespace updater
