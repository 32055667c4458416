/*
 * Runs the process-ending functions against fake taskkill and adb programs, then compares the
 * recorded calls and the log text. One scratch folder serves as both the application folder and
 * the log's folder. The timing settings are shared by the whole process, so the fixture saves
 * them, sets the pauses to zero and restores them afterwards.
 */
#include "updater/process_control.h"

#include <gtest/gtest.h>

#include "testing/fake_tools.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/timing.h"

namespace updater {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;

class ProcessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = procedureTiming();
    procedureTiming().afterKillByName = std::chrono::milliseconds(0);
    procedureTiming().afterKillAdb = std::chrono::milliseconds(0);
    initLog(dir.path());
  }
  // Runs before the members are destroyed, so the log is closed before its scratch folder goes
  // away.
  void TearDown() override {
    closeLog();
    procedureTiming() = saved;
  }
  std::string log() { return readFile(dir / "updater.log"); }

  ProcedureTiming saved;
  ScratchDir dir;
  testsupport::FakeTools tools;
};

TEST_F(ProcessControlTest, KillsTheApplicationThenAdbThenTheFoldersAdbServer) {
  tools.setExit("taskkill", 128);  // "not found" still goes on
  killProcessByName("main.exe");
  killAdbProcesses(dir.path());  // no adb.exe in the folder yet
  // From here on the folder has its own adb.exe, so the second killAdbProcesses call adds
  // "kill-server" after its taskkill line.
  tools.install(dir / "adb.exe");
  killAdbProcesses(dir.path());

  EXPECT_EQ(tools.calls(),
            "taskkill\t/IM\tmain.exe\t/F\n"
            "taskkill\t/IM\tadb.exe\t/F\n"
            "taskkill\t/IM\tadb.exe\t/F\n"
            "adb\tkill-server\n");
  EXPECT_EQ(log().find("执行"), std::string::npos) << log();  // failures within the limit are silent
}

// A limit of 200 ms against children that sleep ten minutes: the test ends soon only if each child
// is cut off. The program that cannot start also fails, but not by timeout, so it leaves no line.
TEST_F(ProcessControlTest, ChildPastTheTimeLimitIsEndedAndLogged) {
  procedureTiming().childTimeLimit = std::chrono::milliseconds(200);
  tools.setSleep("taskkill", std::chrono::minutes(10));
  tools.setSleep("adb", std::chrono::minutes(10));
  tools.install(dir / "adb.exe");

  killAdbProcesses(dir.path());
  runHidden("no-such-program-anywhere", {});  // cannot start: silent

  const std::string expected = "] 执行 taskkill 超时: context deadline exceeded\n";
  // The log names the joined path, with "\" throughout, not the system form that is actually
  // started.
  const std::string expectedAdb =
      "] 执行 " + joinPath(dir.path(), "adb.exe") + " 超时: context deadline exceeded\n";
  std::string text = log();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_NE(text.find(expectedAdb), std::string::npos) << text;
  EXPECT_EQ(text.find("no-such-program"), std::string::npos) << text;
}

}  // namespace
}  // namespace updater
