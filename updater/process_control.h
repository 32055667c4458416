// Ending the application and adb before their files are replaced: hidden
// runs of "taskkill" and of the folder's own adb program. Nothing here
// reports failure; the caller goes on in every case.
#pragma once

#include <string>
#include <vector>

namespace updater {

// Runs `name` (a bare program name found on PATH, or a path) with `args`,
// without a window (CREATE_NO_WINDOW only) and with its output discarded,
// and waits at most the child time limit (10 s), ending the child when it
// passes. Only a run cut off at the limit leaves a trace: the log line
// "执行 %s 超时: %v".
void runHidden(const std::string& name, const std::vector<std::string>& args);

// taskkill /IM processName /F, then a 300 ms pause.
void killProcessByName(const std::string& processName);

// taskkill /IM adb.exe /F; then, when the folder has an "adb.exe", that
// program with "kill-server" (it may have started a server that taskkill
// missed); then a 500 ms pause.
void killAdbProcesses(const std::string& workDir);

}  // namespace updater
