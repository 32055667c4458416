/*
 * Runs real child processes and checks what comes back: output, exit status, errors and whether
 * the child is gone. Most tests build their options with child(), which picks a helper mode of the
 * test support, and pass them to runProcess, which waits, or startDetached, which does not. Where
 * a test must know that a child is really running, the child writes a file first and the test
 * waits for it. Time limits on the children that could hang turn a deadlock into a failure.
 */
#include "base/process.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/format.h"
#include "testing/child.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;
using testsupport::childCommand;
using testsupport::ScratchDir;
using testsupport::toPath;

// Text-mode streams on Windows turn "\n" into "\r\n".
std::string withoutCarriageReturns(std::string s) {
  s.erase(std::remove(s.begin(), s.end(), '\r'), s.end());
  return s;
}

// Tests that need a time limit, a cancel flag or a working directory set it on the returned
// options.
ProcessOptions child(const std::string& mode, const std::vector<std::string>& args = {},
                     OutputMode output = OutputMode::Capture) {
  ProcessOptions o;
  o.argv = childCommand(mode, args);
  o.output = output;
  o.hideWindow = true;
  o.creationFlags = kCreateNoWindow;
  return o;
}

TEST(RunProcess, CapturesWhatEachModeAsks) {
  // The child writes "to-out" to stdout and "to-err" to stderr. Capture keeps the first alone;
  // CaptureMerged puts both through one pipe, hence the joined text with nothing between.
  struct Case {
    OutputMode mode;
    std::string output;
  } cases[] = {
      {OutputMode::Null, ""},
      {OutputMode::Capture, "to-out"},
      {OutputMode::CaptureMerged, "to-outto-err"},
  };
  for (const auto& c : cases) {
    auto r = runProcess(child("write", {"to-out", "to-err", "0"}, c.mode));
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.exitCode, 0);
    EXPECT_EQ(r.value.output, c.output);
    EXPECT_FALSE(r.value.timedOut);
  }
}

TEST(RunProcess, NonZeroExitGivesExitStatusAndKeepsOutput) {
  // A failing child gives an error and a filled result together, so callers can still show what it
  // printed.
  auto r = runProcess(child("write", {"partial", "", "3"}));
  EXPECT_EQ(r.err.message(), "exit status 3");
  EXPECT_EQ(r.value.exitCode, 3);
  EXPECT_EQ(r.value.output, "partial");
  EXPECT_FALSE(r.value.timedOut);
}

TEST(RunProcess, ArgumentsArriveUnchanged) {
  // Cases that quoting easily spoils: an empty argument vanishes without quotes, and the backslash
  // ending "a b\" must be doubled or it would escape the closing quote. The child answers in hex,
  // one line per argument, so the line break within "x\ny" cannot pass for the end of an argument.
  std::vector<std::string> args = {"", "a b", "\"", "a\\", "a b\\", "\\\\\"x\"", "\t", "/FI",
                                   "IMAGENAME eq adb.exe", "中文 参数", "x\ny", "%PATH%", "a&b|c"};
  auto r = runProcess(child("hex-args", args));
  ASSERT_TRUE(r.ok()) << r.err.message();
  std::string expected;
  for (const auto& a : args) expected += hexUpper(a) + "\n";
  EXPECT_EQ(withoutCarriageReturns(r.value.output), expected);
}

TEST(RunProcess, TimeLimitKillsTheChild) {
  ProcessOptions o = child("sleep");
  o.timeLimit = 300ms;
  auto r = runProcess(o);
  EXPECT_TRUE(r.value.timedOut);
  EXPECT_TRUE(r.err.is(timeLimitExceeded()));
  EXPECT_EQ(r.err.message(), "context deadline exceeded");
  // Only nonzero is asked, as the code depends on how the system ends a process; on Windows it is
  // the 1 given to TerminateProcess.
  EXPECT_NE(r.value.exitCode, 0);
}


TEST(RunProcess, ACancelledChildIsEnded) {
  ScratchDir dir;
  // A child that writes its id, then waits a minute for a file that never
  // comes; cancelled once it runs, and before it is started.
  ProcessOptions o = child("own-arguments", {dir / "child.txt", dir / "never"});
  o.timeLimit = 120s;  // a cancel not seen fails the test instead of hanging it
  std::atomic<bool> cancel{false};
  o.cancel = &cancel;
  std::string pid;
  // runProcess blocks this thread, so another one waits for the child's id and only then cancels;
  // that way the cancel meets a running child.
  std::thread canceller([&] {
    pid = testsupport::firstLineWhenWritten(dir / "child.txt");
    cancel = true;
  });
  auto r = runProcess(o);
  // The other thread writes pid, so it may be read only after this join.
  canceller.join();
  EXPECT_TRUE(r.err.is(processCancelled())) << r.err.message();
  EXPECT_FALSE(r.value.timedOut);
  ASSERT_FALSE(pid.empty());
  EXPECT_FALSE(processRunning(std::atoi(pid.c_str())));
  // The flag is still set, so this run is refused before a child starts.
  EXPECT_TRUE(runProcess(o).err.is(processCancelled()));
}

// In a child of the test, since it ends every later start too: a tool run on
// another thread (a child that writes its id to ARG0 and then waits a
// minute for a file that never comes) is ended, and no tool starts after.
[[maybe_unused]] const bool endChildrenChild =
    testsupport::childMode("end-children", [](const std::vector<std::string>& args) -> int {
      if (args.size() != 1) return 1;
      Result<ProcessResult> waited;
      std::thread tool([&] {
        ProcessOptions o;
        o.argv = childCommand("own-arguments", {args[0], args[0] + ".never"});
        o.timeLimit = 120s;
        waited = runProcess(o);
      });
      const std::string pid = testsupport::firstLineWhenWritten(args[0]);
      // Must come before the join: it is what makes runProcess return on the tool thread, which
      // would otherwise wait for the child or its limit.
      endChildProcesses();
      tool.join();
      // Each exit code names the step that failed, and the outer test shows it as, for example,
      // "exit status 3" for a tool still running. timedOut is checked so that a tool ended by its
      // limit does not count as ended by the call.
      if (pid.empty() || waited.ok() || waited.value.timedOut) return 2;
      if (processRunning(std::atoi(pid.c_str()))) return 3;
      ProcessOptions later;
      later.argv = childCommand("write", {"", "", "0"});
      if (!runProcess(later).err.is(processCancelled())) return 4;
      return 0;
    });

TEST(EndChildProcesses, EndsTheToolsRunningAndRefusesNewOnes) {
  ScratchDir dir;
  // Merged so that anything the child prints, on either stream, appears in the failure message.
  ProcessOptions o = child("end-children", {dir / "tool.txt"}, OutputMode::CaptureMerged);
  o.timeLimit = 120s;
  auto r = runProcess(o);
  EXPECT_TRUE(r.ok()) << r.err.message() << ": " << r.value.output;
}

TEST(RunProcess, LimitDoesNotCutAQuickChild) {
  ProcessOptions o = child("write", {"done", "", "0"});
  o.timeLimit = 60s;
  auto r = runProcess(o);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value.output, "done");
}

TEST(RunProcess, LargeOutputNeverBlocksTheChild) {
  // 3145745 bytes, far more than a pipe holds (64 KiB is asked for on Windows), so the child can
  // finish only if runProcess keeps reading while it waits. With Null nothing is kept and the size
  // is 0.
  const long bytes = 3 * 1024 * 1024 + 17;
  for (OutputMode mode : {OutputMode::Capture, OutputMode::Null}) {
    ProcessOptions o = child("flood", {std::to_string(bytes)}, mode);
    o.timeLimit = 120s;  // a deadlock fails the test instead of hanging it
    auto r = runProcess(o);
    ASSERT_TRUE(r.ok()) << r.err.message();
    EXPECT_EQ(r.value.output.size(), mode == OutputMode::Capture ? size_t(bytes) : 0u);
  }
}

TEST(RunProcess, RunsInTheGivenWorkingDirectory) {
  ScratchDir dir;
  ProcessOptions o = child("cwd");
  o.workingDirectory = dir.path();
  auto r = runProcess(o);
  ASSERT_TRUE(r.ok()) << r.err.message();
  // Compares the directories themselves, not their spelling, since the child may report the same
  // place through another path.
  EXPECT_TRUE(std::filesystem::equivalent(toPath(r.value.output), toPath(dir.path())))
      << r.value.output;
}

TEST(RunProcess, ReportsAProgramThatCannotStart) {
  ScratchDir dir;
  // The first name has a directory and is looked for only there; the second is searched for on
  // PATH. Both errors must carry the name as given.
  for (const std::string& program : {dir / "missing.exe", std::string("pm-no-such-program-x")}) {
    ProcessOptions o;
    o.argv = {program, "a"};
    auto r = runProcess(o);
    EXPECT_FALSE(r.ok()) << program;
    EXPECT_NE(r.err.message().find(program), std::string::npos) << r.err.message();
  }
  EXPECT_FALSE(runProcess(ProcessOptions{}).ok());
  // The program itself is fine here, so the failure can come only from the directory.
  ProcessOptions badDir = child("cwd");
  badDir.workingDirectory = dir / "no-such-dir";
  EXPECT_FALSE(runProcess(badDir).ok());
}

TEST(StartDetached, ReturnsThePidOfARunningChild) {
  ScratchDir dir;
  std::string record = dir / "started.txt";
  ProcessOptions o = child("record", {record}, OutputMode::Null);
  o.creationFlags = kDetachedProcess | kCreateNewProcessGroup;
  o.hideWindow = false;
  auto r = startDetached(o);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_GT(r.value, 0);
  EXPECT_NE(r.value, currentProcessId());
  // The child runs on its own: wait (bounded) for the line it writes.
  std::string line;
  for (int i = 0; i < 3000 && line.empty(); ++i) {
    std::ifstream in(toPath(record));
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(10ms);
  }
  // The child records its own id, which shows that the number returned belongs to the child itself
  // and not to some process in between.
  EXPECT_EQ(line, std::to_string(r.value));
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
  ScratchDir dir;
  ProcessOptions o;
  o.argv = {dir / "missing.exe"};
  EXPECT_FALSE(startDetached(o).ok());
  // Now a program that exists, leaving the missing directory as the one cause of failure.
  o.argv = childCommand("record", {dir / "x"});
  o.workingDirectory = dir / "no-such-dir";
  EXPECT_FALSE(startDetached(o).ok());
}

TEST(FindProgram, PathWithDirectoryIsTakenAsItIs) {
  // The test's own command supplies a path that has a directory and surely exists; it must come
  // back unchanged, without a PATH search.
  std::string self = childCommand("cwd")[0];
  auto r = findProgram(self);
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, self);
  EXPECT_FALSE(findProgram("").ok());
}

}  // namespace
}  // namespace base
