// Child processes: the seam through which both programs run other programs.
// Windows implementation in process_win32.cpp, POSIX in process_posix.cpp.
#pragma once

#include <atomic>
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
  // runProcess only: when this turns true while the child runs, the child
  // is killed and the result's error is processCancelled().
  const std::atomic<bool>* cancel = nullptr;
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
// The child does not outlive the caller: on Windows it runs in a job object
// that ends it when the caller's process ends, however that ends (where
// the system allows it: Windows 7 does not put a process of one job into
// another); everywhere endChildProcesses() ends it.
Result<ProcessResult> runProcess(const ProcessOptions& options);

// The error of a child killed at its time limit, "context deadline
// exceeded"; test for it with err.is(timeLimitExceeded()).
const Error& timeLimitExceeded();

// The error of a child killed because its caller cancelled it, and of a
// start refused once endChildProcesses() has run.
const Error& processCancelled();

// Kills every child that runProcess is waiting for, waits until they have
// gone, and refuses every later start: for the end of a program whose
// other threads may be running tools, so that none is left behind.
void endChildProcesses();

// Starts the program without waiting; returns its process id. Its standard
// streams go to the null device.
Result<int> startDetached(const ProcessOptions& options);

// The id of the current process.
int currentProcessId();

// Whether a process with this id runs (one that exists but may not be
// looked at counts as running).
bool processRunning(int pid);

}  // namespace base
