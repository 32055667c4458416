// Child processes on Windows: CreateProcessW with a command line quoted by
// the rules CommandLineToArgvW undoes.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "base/cmdline.h"
#include "base/folder_lock.h"
#include "base/format.h"
#include "base/handle_traits_win32.h"
#include "base/process.h"
#include "base/system_info.h"
#include "base/text.h"
#include "base/win_string.h"

namespace base {

namespace {

using Clock = std::chrono::steady_clock;

std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(start, end - start);
    // PATH entries may be quoted ("C:\Program Files\x").
    if (item.size() >= 2 && item.front() == '"' && item.back() == '"') item = item.substr(1, item.size() - 2);
    if (!item.empty()) out.push_back(item);
    start = end + 1;
  }
  return out;
}

bool hasDirectoryPart(const std::string& name) {
  return name.find_first_of("\\/") != std::string::npos || (name.size() >= 2 && name[1] == ':');
}

// A drive-rooted or UNC path; anything else resolves against the current
// directory.
bool isAbsoluteDirectory(const std::string& dir) {
  if (dir.size() >= 3 && dir[1] == ':' && (dir[2] == '\\' || dir[2] == '/')) return true;
  return dir.size() >= 2 && (dir[0] == '\\' || dir[0] == '/') && (dir[1] == '\\' || dir[1] == '/');
}

bool isFile(const std::string& path) {
  DWORD attrs = GetFileAttributesW(widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

std::string extensionOf(const std::string& name) {
  size_t slash = name.find_last_of("\\/");
  size_t dot = name.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  return name.substr(dot);
}

// The names to try for `name`: itself when its extension is one of
// PATHEXT, otherwise the name with each PATHEXT extension in turn.
std::vector<std::string> candidatesFor(const std::string& name, const std::vector<std::string>& exts) {
  std::string ext = extensionOf(name);
  for (const std::string& e : exts) {
    if (!ext.empty() && equalsIgnoringAsciiCase(ext, e)) return {name};
  }
  std::vector<std::string> out;
  for (const std::string& e : exts) out.push_back(name + e);
  return out;
}

// The standard streams every child gets: the null device (stdin always;
// stdout and stderr unless captured), opened inheritable.
struct ChildStreams {
  ScopedWinHandle nulIn, nulOut, pipeRead, pipeWrite;
};

Error openStreams(OutputMode mode, ChildStreams& s) {
  SECURITY_ATTRIBUTES sa{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  // When NUL cannot be opened the handle stays empty, which also leaves the
  // child without that stream.
  s.nulIn = ScopedWinHandle(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                        OPEN_EXISTING, 0, nullptr));
  s.nulOut = ScopedWinHandle(CreateFileW(L"NUL", GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                                         OPEN_EXISTING, 0, nullptr));
  if (mode != OutputMode::Null) {
    HANDLE r = nullptr, w = nullptr;
    if (!CreatePipe(&r, &w, &sa, 64 * 1024)) return Error::FromSystem(GetLastError(), "CreatePipe: ");
    s.pipeRead = ScopedWinHandle(r);
    s.pipeWrite = ScopedWinHandle(w);
    // Our end must not leak into the child, or the pipe never ends.
    SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
  }
  return Error();
}

// Starts the child with exactly the given handles inherited (where the
// system supports a handle list), so concurrent starts do not hand each
// other's pipe ends to their children.
Error createChild(const ProcessOptions& options, const std::string& program, HANDLE in, HANDLE out,
                  HANDLE err, PROCESS_INFORMATION* pi) {
  std::vector<std::string> argv = options.argv;
  argv[0] = program;
  std::wstring commandLine = widen(buildWindowsCommandLine(argv));
  std::wstring application = widen(program);
  std::wstring directory = widen(options.workingDirectory);

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof(si);
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = in;
  si.StartupInfo.hStdOutput = out;
  si.StartupInfo.hStdError = err;
  if (options.hideWindow) {
    si.StartupInfo.dwFlags |= STARTF_USESHOWWINDOW;
    si.StartupInfo.wShowWindow = SW_HIDE;
  }

  std::vector<HANDLE> inherit;
  for (HANDLE h : {in, out, err}) {
    if (h && std::find(inherit.begin(), inherit.end(), h) == inherit.end()) inherit.push_back(h);
  }
  // Inheritable only for this start: the update task is the one thread
  // that starts programs, so no other child can take it meanwhile.
  HANDLE lock = options.passLock ? reinterpret_cast<HANDLE>(options.passLock->systemHandle()) : nullptr;
  if (lock && SetHandleInformation(lock, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT)) inherit.push_back(lock);
  DWORD flags = options.creationFlags;
  std::unique_ptr<char[]> attrBuf;
  SIZE_T attrSize = 0;
  InitializeProcThreadAttributeList(nullptr, 1, 0, &attrSize);
  if (!inherit.empty() && attrSize > 0) {
    attrBuf.reset(new char[attrSize]);
    auto list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attrBuf.get());
    if (InitializeProcThreadAttributeList(list, 1, 0, &attrSize)) {
      if (UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                    inherit.size() * sizeof(HANDLE), nullptr, nullptr)) {
        si.lpAttributeList = list;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
      } else {
        DeleteProcThreadAttributeList(list);
      }
    }
  }

  BOOL ok = CreateProcessW(application.c_str(), commandLine.data(), nullptr, nullptr, !inherit.empty(),
                           flags, nullptr, directory.empty() ? nullptr : directory.c_str(),
                           &si.StartupInfo, pi);
  DWORD code = GetLastError();
  if (lock) SetHandleInformation(lock, HANDLE_FLAG_INHERIT, 0);
  if (si.lpAttributeList) DeleteProcThreadAttributeList(si.lpAttributeList);
  if (!ok) return Error::FromSystem(code, "start " + options.argv[0] + ": ");
  return Error();
}

// Reads what the pipe holds right now without blocking; false once every
// writer has closed it.
bool readAvailable(HANDLE pipe, std::string& out, bool* gotData) {
  for (;;) {
    DWORD avail = 0;
    if (!PeekNamedPipe(pipe, nullptr, 0, nullptr, &avail, nullptr)) return false;
    if (avail == 0) return true;
    size_t old = out.size();
    out.resize(old + avail);
    DWORD got = 0;
    if (!ReadFile(pipe, out.data() + old, avail, &got, nullptr)) {
      out.resize(old);
      return false;
    }
    out.resize(old + got);
    if (got > 0 && gotData) *gotData = true;
  }
}

// The children runProcess waits for, so that endChildProcesses can end
// them, and the job object that ends them with this process.
struct RunningChildren {
  std::mutex mu;
  bool ending = false;
  std::vector<HANDLE> processes;  // owned by their runProcess calls
  HANDLE job = nullptr;
  bool jobTried = false;

  // Never closed: its last handle closing with this process is what ends
  // the children still in it.
  HANDLE killOnCloseJob() {
    if (jobTried) return job;
    jobTried = true;
    job = CreateJobObjectW(nullptr, nullptr);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (job && !SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits)) {
      CloseHandle(job);
      job = nullptr;
    }
    return job;
  }
};

RunningChildren& runningChildren() {
  // Never destroyed: threads may still run tools while the process ends.
  static RunningChildren* children = new RunningChildren;
  return *children;
}

// Takes a child out of the running ones before its handle closes.
struct ChildRecord {
  HANDLE process;
  ~ChildRecord() {
    RunningChildren& children = runningChildren();
    std::lock_guard<std::mutex> lock(children.mu);
    std::erase(children.processes, process);
  }
};

}  // namespace

Result<std::string> findProgram(const std::string& name) {
  return findProgramOnPath(name, getEnv("PATH"), getEnv("PATHEXT"));
}

Result<std::string> findProgramOnPath(const std::string& name, const std::string& searchPath,
                                      const std::string& pathExt) {
  if (name.empty()) return {"", Error::New("no program name given")};
  std::vector<std::string> exts = splitList(pathExt);
  if (exts.empty()) exts = {".COM", ".EXE", ".BAT", ".CMD"};
  if (hasDirectoryPart(name)) {
    if (isFile(name)) return {name, Error()};
    for (const std::string& c : candidatesFor(name, exts)) {
      if (isFile(c)) return {c, Error()};
    }
    return {"", Error::New(format("program \"%s\" not found", name), ERROR_FILE_NOT_FOUND)};
  }
  std::vector<std::string> candidates = candidatesFor(name, exts);
  for (std::string dir : splitList(searchPath)) {
    if (!isAbsoluteDirectory(dir)) continue;
    if (dir.back() != '\\' && dir.back() != '/') dir += '\\';
    for (const std::string& c : candidates) {
      if (isFile(dir + c)) return {dir + c, Error()};
    }
  }
  return {"", Error::New(format("program \"%s\" not found on PATH", name), ERROR_FILE_NOT_FOUND)};
}

Result<ProcessResult> runProcess(const ProcessOptions& options) {
  if (options.argv.empty()) return {{}, Error::New("no program given")};
  if (options.cancel && options.cancel->load()) return {{}, processCancelled()};
  auto program = findProgram(options.argv[0]);
  if (!program.ok()) return {{}, program.err};

  const auto started = Clock::now();
  ChildStreams streams;
  if (Error e = openStreams(options.output, streams)) return {{}, e};
  HANDLE out = options.output == OutputMode::Null ? streams.nulOut.get() : streams.pipeWrite.get();
  HANDLE err = options.output == OutputMode::CaptureMerged ? streams.pipeWrite.get() : streams.nulOut.get();
  PROCESS_INFORMATION pi{};
  RunningChildren& children = runningChildren();
  {
    // Started, put into the job and recorded in one step, so that
    // endChildProcesses finds every child that may run. It starts
    // suspended, so that it runs nothing before it is in the job.
    std::lock_guard<std::mutex> lock(children.mu);
    if (children.ending) return {{}, processCancelled()};
    ProcessOptions suspended = options;
    suspended.creationFlags |= CREATE_SUSPENDED;
    if (Error e = createChild(suspended, program.value, streams.nulIn.get(), out, err, &pi)) return {{}, e};
    // Refused where the system cannot nest jobs and this process is in
    // one: the child then runs without, ended by endChildProcesses alone.
    if (HANDLE job = children.killOnCloseJob()) AssignProcessToJobObject(job, pi.hProcess);
    children.processes.push_back(pi.hProcess);
  }
  ScopedWinHandle process(pi.hProcess), thread(pi.hThread);
  ChildRecord record{pi.hProcess};
  ResumeThread(pi.hThread);
  // Only the child holds the write end now: the pipe ends when it exits.
  streams.pipeWrite.close();

  ProcessResult result;
  const bool limited = options.timeLimit.count() > 0;
  const auto deadline = started + options.timeLimit;
  DWORD slice = 1;
  for (;;) {
    bool gotData = false;
    if (streams.pipeRead && !readAvailable(streams.pipeRead.get(), result.output, &gotData)) {
      streams.pipeRead.close();
    }
    DWORD wait = INFINITE;
    if (streams.pipeRead || options.cancel) wait = gotData ? 0 : slice;
    auto now = Clock::now();
    if (limited) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
      wait = std::min<DWORD>(wait, left > 0 ? static_cast<DWORD>(left) : 0);
    }
    DWORD w = WaitForSingleObject(process.get(), wait);
    if (w == WAIT_OBJECT_0) {
      // What the child wrote before it ended is in the pipe now; a
      // grandchild still holding the pipe must not keep us waiting.
      if (streams.pipeRead) readAvailable(streams.pipeRead.get(), result.output, nullptr);
      break;
    }
    if (w == WAIT_FAILED) return {result, Error::FromSystem(GetLastError(), "wait: ")};
    if (options.cancel && options.cancel->load()) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 10000);
      return {result, processCancelled()};
    }
    if (limited && Clock::now() >= deadline) {
      TerminateProcess(process.get(), 1);
      WaitForSingleObject(process.get(), 10000);
      if (streams.pipeRead) readAvailable(streams.pipeRead.get(), result.output, nullptr);
      DWORD code = 1;
      GetExitCodeProcess(process.get(), &code);
      result.exitCode = static_cast<int>(code);
      result.timedOut = true;
      return {result, timeLimitExceeded()};
    }
    // Short waits while the child is busy writing, longer ones when idle.
    slice = gotData ? 1 : std::min<DWORD>(slice * 2, 20);
  }

  DWORD code = 0;
  if (!GetExitCodeProcess(process.get(), &code)) {
    return {result, Error::FromSystem(GetLastError(), "GetExitCodeProcess: ")};
  }
  result.exitCode = static_cast<int>(code);
  if (code != 0) return {result, Error::New(format("exit status %d", static_cast<uint32_t>(code)))};
  return {result, Error()};
}

Result<int> startDetached(const ProcessOptions& options) {
  if (options.argv.empty()) return {0, Error::New("no program given")};
  auto program = findProgram(options.argv[0]);
  if (!program.ok()) return {0, program.err};
  ChildStreams streams;
  if (Error e = openStreams(OutputMode::Null, streams)) return {0, e};
  PROCESS_INFORMATION pi{};
  if (Error e = createChild(options, program.value, streams.nulIn.get(), streams.nulOut.get(),
                            streams.nulOut.get(), &pi)) {
    return {0, e};
  }
  // Released at once: the child runs on without us.
  ScopedWinHandle process(pi.hProcess), thread(pi.hThread);
  return {static_cast<int>(pi.dwProcessId), Error()};
}

void endChildProcesses() {
  RunningChildren& children = runningChildren();
  std::lock_guard<std::mutex> lock(children.mu);
  children.ending = true;
  for (HANDLE process : children.processes) TerminateProcess(process, 1);
  for (HANDLE process : children.processes) WaitForSingleObject(process, 5000);
}

int currentProcessId() { return static_cast<int>(GetCurrentProcessId()); }

bool processRunning(int pid) {
  ScopedWinHandle process(OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid)));
  if (!process) return GetLastError() == ERROR_ACCESS_DENIED;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

}  // namespace base
