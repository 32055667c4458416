// Child processes: the seam through which both programs run other programs.
// Windows implementation in process_win32.cpp, POSIX in process_posix.cpp.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace base {

// Windows creation flags; on POSIX they are ignored.
constexpr uint32_t kDetachedProcess = 0x00000008;
constexpr uint32_t kCreateNewProcessGroup = 0x00000200;
constexpr uint32_t kCreateNoWindow = 0x08000000;

enum class OutputMode {
  Null,            // standard output and error go to the null device
  Capture,         // standard output is captured, standard error to the null device
  CaptureMerged,   // standard output and standard error captured together
};

class FolderLock;

struct ProcessOptions {
  // argv[0] is the program: a full path, or a bare name that is looked up on
  // PATH (with PATHEXT on Windows; never in the current directory).
  std::vector<std::string> argv;
  uint32_t creationFlags = 0;
  bool hideWindow = false;  // STARTF_USESHOWWINDOW with SW_HIDE
  OutputMode output = OutputMode::Null;
  std::string workingDirectory;  // "" = inherit
  // 0 = no limit. When it passes the child is killed and the result's error
  // says so (timedOut is set).
  std::chrono::milliseconds timeLimit{0};
  // startDetached only: the child holds this lock too (folder_lock.h).
  const FolderLock* passLock = nullptr;
};

struct ProcessResult {
  int exitCode = -1;
  std::string output;  // captured output (Capture / CaptureMerged)
  bool timedOut = false;
};

// Finds a bare program name on PATH (adding the PATHEXT extensions on
// Windows when the name has none). A name with a directory part is returned
// as it is when the file exists. The current directory is never searched.
Result<std::string> findProgram(const std::string& name);

// The same search over the given values of PATH and PATHEXT (PATHEXT is
// ignored on POSIX; an empty one means ".COM;.EXE;.BAT;.CMD"). Empty or
// relative PATH entries are skipped: they would mean the current directory.
Result<std::string> findProgramOnPath(const std::string& name, const std::string& searchPath,
                                      const std::string& pathExt);

// Starts the program, waits for it (up to timeLimit) and returns its exit
// code and output. A child that ends with a non-zero code gives the error
// "exit status N" (the result still holds the code and the output); a child
// killed at its time limit gives timeLimitExceeded() with timedOut set.
// Standard input is always the null device. The environment is inherited.
Result<ProcessResult> runProcess(const ProcessOptions& options);

// The error of a child killed at its time limit, "context deadline
// exceeded"; test for it with err.is(timeLimitExceeded()).
const Error& timeLimitExceeded();

// Starts the program without waiting; returns its process id. Its standard
// streams go to the null device.
Result<int> startDetached(const ProcessOptions& options);

// The id of the current process.
int currentProcessId();

// Whether a process with this id runs (one that exists but may not be
// looked at counts as running).
bool processRunning(int pid);

}  // namespace base
