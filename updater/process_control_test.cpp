#include "updater/process_control.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "updater/log.h"
#include "updater/paths.h"
#include "updater/procedure_test_util.h"
#include "updater/timing.h"

namespace updater {
namespace {

using testing::readFile;
using testing::ScratchDir;

class ProcessControlTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved = procedureTiming();
    procedureTiming().afterKillByName = std::chrono::milliseconds(0);
    procedureTiming().afterKillAdb = std::chrono::milliseconds(0);
    initLog(dir.path());
  }
  void TearDown() override {
    closeLog();
    procedureTiming() = saved;
  }
  std::string log() { return readFile(dir / "updater.log"); }

  ProcedureTiming saved;
  ScratchDir dir;
  std::string calls = dir / "calls.txt";
};

TEST_F(ProcessControlTest, KillsTheApplicationThenAdbThenTheFoldersAdbServer) {
  testing::FakeTools tools(dir / "bin");
  tools.add("taskkill", calls, "exit 128");  // "not found" still goes on
  killProcessByName("main.exe");
  killAdbProcesses(dir.path());  // no adb.exe in the folder yet
  testing::writeFile(dir / "adb.exe", "#!/bin/sh\necho \"adb.exe $*\" >> '" + calls + "'\n");
  std::filesystem::permissions(dir / "adb.exe", std::filesystem::perms::owner_all);
  killAdbProcesses(dir.path());

  EXPECT_EQ(readFile(calls),
            "taskkill /IM main.exe /F\n"
            "taskkill /IM adb.exe /F\n"
            "taskkill /IM adb.exe /F\n"
            "adb.exe kill-server\n");
  EXPECT_EQ(log().find("执行"), std::string::npos) << log();  // failures within the limit are silent
}

TEST_F(ProcessControlTest, ChildPastTheTimeLimitIsEndedAndLogged) {
  procedureTiming().childTimeLimit = std::chrono::milliseconds(200);
  testing::FakeTools tools(dir / "bin");
  tools.add("taskkill", calls, "exec sleep 600");
  testing::writeFile(dir / "adb.exe", "#!/bin/sh\nexec sleep 600\n");
  std::filesystem::permissions(dir / "adb.exe", std::filesystem::perms::owner_all);

  killAdbProcesses(dir.path());
  runHidden("no-such-program-anywhere", {});  // cannot start: silent

  const std::string expected = "] 执行 taskkill 超时: context deadline exceeded\n";
  const std::string expectedAdb =
      "] 执行 " + joinPath(dir.path(), "adb.exe") + " 超时: context deadline exceeded\n";
  std::string text = log();
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_NE(text.find(expectedAdb), std::string::npos) << text;
  EXPECT_EQ(text.find("no-such-program"), std::string::npos) << text;
}

}  // namespace
}  // namespace updater
