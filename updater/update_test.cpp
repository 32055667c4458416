#include "updater/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "testing/archives.h"
#include "testing/fake_tools.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/shell.h"
#include "updater/lang.h"
#include "updater/log.h"
#include "updater/md5.h"
#include "updater/paths.h"
#include "updater/timing.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;
using testsupport::ZipItem;

// The whole procedure natively: the fake tools first on PATH, and as the
// folder's own adb.exe and main.exe, recording their calls; archives made by
// Python's zipfile.
class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("APPDATA");
    saved = procedureTiming();
    procedureTiming() = ProcedureTiming{};
    for (auto* d : {&procedureTiming().afterKillByName, &procedureTiming().afterKillAdb,
                    &procedureTiming().beforeLaunch, &procedureTiming().afterComplete,
                    &procedureTiming().lockedRetryPause}) {
      *d = std::chrono::milliseconds(0);
    }
    tools.setExit("taskkill", 128);
    fs::create_directories(app);
    tools.install(app + "/adb.exe");
    tools.install(app + "/main.exe");
    writeFile(app + "/updater.exe", "old updater");
    headless::reset();
    loadLanguage("en-US");
    ASSERT_TRUE(createUpdaterWindow("test").ok());
    initLog(app);
  }
  void TearDown() override {
    closeLog();
    headless::reset();
    procedureTiming() = saved;
  }

  // The log without its time stamps.
  std::vector<std::string> logMessages() {
    closeLog();
    std::vector<std::string> lines;
    std::string text = readFile(app + "/updater.log");
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      lines.push_back(line.size() > 22 ? line.substr(22) : line);  // "[YYYY-MM-DD HH:MM:SS] "
      pos = end + 1;
    }
    return lines;
  }

  std::vector<std::pair<int64_t, std::string>> posts() { return headless::view().posted; }

  // The recorded calls of the application (main.exe), which starts on its
  // own time, or those of the other programs.
  std::string calls(bool ofTheApplication) {
    std::string out, all = tools.calls();
    for (size_t pos = 0, end; pos < all.size(); pos = end + 1) {
      end = all.find('\n', pos);
      const std::string line = all.substr(pos, end - pos);
      if ((line == "main" || line.rfind("main\t", 0) == 0) == ofTheApplication) out += line + "\n";
    }
    return out;
  }
  bool started() { return !calls(true).empty(); }

  // The application records its start asynchronously; wait, bounded. Its
  // working directory, or "" when it has not started.
  std::string waitForStart() {
    for (int i = 0; i < 1000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return started() ? tools.workingDirectory("main").value_or("") : "";
  }

  std::string executableState(const std::string& stage, const std::string& content) {
    return base::format("[UpdateDiag] executable_state stage=%s path=%q size=%d md5=%X", stage,
                        joinPath(app, "main.exe"), content.size(), md5Bytes(content));
  }

  ProcedureTiming saved;
  ScratchDir root;
  std::string app = root / "app";
  testsupport::FakeTools tools;
  const std::string staged = base::format("updater.exe.%d.pending", base::currentProcessId());
};

TEST_F(UpdateFlowTest, CompleteUpdate) {
  const std::string oldMain = readFile(app + "/main.exe");
  testsupport::makeZipWithPython(app + "/update.zip", {{"data/", "", true},
                                                   {"data/config.txt", "config"},
                                                   {testsupport::gbk("资源/图标.png"), "icon"},
                                                   {"run.bat", "skipped"},
                                                   {"UPDATER.exe", "new updater"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }

  EXPECT_EQ(waitForStart(), app);
  EXPECT_EQ(calls(true), "main\n");  // once, without arguments
  EXPECT_EQ(readFile(app + "/data/config.txt"), "config");
  EXPECT_EQ(readFile(app + "/资源/图标.png"), "icon");
  EXPECT_FALSE(exists(app + "/run.bat"));
  EXPECT_EQ(readFile(app + "/updater.exe"), "old updater");
  EXPECT_EQ(readFile(app + "/" + staged), "new updater");  // now the helper's
  EXPECT_TRUE(exists(app + "/update.zip"));                 // never deleted

  std::string callText = calls(false);
  for (int i = 0; i < 1000 && callText.find("powershell") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the helper records on its own time
    callText = calls(false);
  }
  const std::string expectedCalls =
      "taskkill\t/IM\tmain.exe\t/F\ntaskkill\t/IM\tadb.exe\t/F\nadb\tkill-server\n"
      "powershell\t-NoProfile\t-NonInteractive\t-ExecutionPolicy\tBypass\t-EncodedCommand\t";
  EXPECT_EQ(callText.substr(0, expectedCalls.size()), expectedCalls);

  const std::string target = base::fullPath(joinPath(app, "updater.exe")).value;
  auto log = logMessages();
  ASSERT_EQ(log.size(), 9u);
  const std::vector<std::string> expected = {
      "=== updater 启动 ===",
      "工作目录: " + app,
      executableState("before_kill", oldMain),
      base::format("[UpdateDiag] update_start workDir=%q exeName=%q", app, "main.exe"),
      base::format("[UpdateDiag] processes_killed exeName=%q", "main.exe"),
      executableState("after_extract", oldMain),
      base::format("[UpdateDiag] launch_start executable=%q", joinPath(app, "main.exe")),
      base::format("[UpdateDiag] launch_success executable=%q", joinPath(app, "main.exe")),
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(log[i], expected[i]) << i;
  EXPECT_EQ(log[8].rfind(base::format("[UpdateDiag] updater_self_update_scheduled target=%q helperPID=", target), 0),
            0u)
      << log[8];

  const std::vector<std::pair<int64_t, std::string>> expectedPosts = {
      {0, t("updater.killingProcess")},
      {10, t("updater.extracting")},
      {36, t("updater.extractProgress", 36)},
      {63, t("updater.extractProgress", 63)},
      {90, t("updater.extractProgress", 90)},
      {100, t("updater.starting")},
      {100, t("updater.complete")},
  };
  EXPECT_EQ(posts(), expectedPosts);
}

TEST_F(UpdateFlowTest, NoArchive) {
  base::Error err = performUpdate(app, "main.exe");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind("update.zip 不存在: ", 0), 0u) << err.message();
  EXPECT_EQ(err.systemCode(), 2u);  // the system's "not found" is kept
  EXPECT_EQ(tools.calls(), "taskkill\t/IM\tmain.exe\t/F\ntaskkill\t/IM\tadb.exe\t/F\nadb\tkill-server\n");
  EXPECT_FALSE(started());
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(logMessages().back(), base::format("[UpdateDiag] processes_killed exeName=%q", "main.exe"));
}

TEST_F(UpdateFlowTest, CorruptedEntryRemovesTheStagedUpdater) {
  testsupport::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater", false, false, false},
                                                   {"b.txt", "CORRUPT-ME-PLEASE", false, false, false}});
  std::string bytes = readFile(app + "/update.zip");
  bytes[bytes.find("CORRUPT-ME-PLEASE")] = 'X';
  writeFile(app + "/update.zip", bytes);

  base::Error err = performUpdate(app, "main.exe");
  EXPECT_EQ(err.message().rfind("解压失败: 解压 b.txt 失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(exists(app + "/" + staged));
  EXPECT_FALSE(started());
  EXPECT_TRUE(exists(app + "/update.zip"));
}

TEST_F(UpdateFlowTest, ApplicationThatCannotStart) {
  testsupport::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater"}, {"a.txt", "a"}});
  base::Error err = performUpdate(app, "missing.exe");
  EXPECT_EQ(err.message().rfind("启动新版本失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(exists(app + "/" + staged));
  auto log = logMessages();
  const std::string exe = joinPath(app, "missing.exe");
  EXPECT_EQ(log[2].rfind(base::format("[UpdateDiag] executable_state stage=before_kill path=%q error=", exe), 0), 0u)
      << log[2];
  EXPECT_EQ(log.back().rfind(base::format("[UpdateDiag] launch_failed executable=%q error=", exe), 0), 0u)
      << log.back();
  EXPECT_EQ(tools.calls().find("powershell"), std::string::npos);
}

TEST_F(UpdateFlowTest, HelperThatCannotStartFailsTheUpdate) {
  fs::remove(tools.program("powershell.exe"));
  testsupport::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater"}});
  base::Error err = performUpdate(app, "main.exe");
  EXPECT_EQ(err.message().rfind("安排更新器自身更新失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(exists(app + "/" + staged));
  EXPECT_FALSE(waitForStart().empty());  // the application was started before
}

TEST_F(UpdateFlowTest, ArchiveWithoutUpdaterSchedulesNothing) {
  testsupport::makeZipWithPython(app + "/update.zip", {{"a.txt", "a"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }
  EXPECT_EQ(tools.calls().find("powershell"), std::string::npos);
  for (const auto& line : logMessages()) EXPECT_EQ(line.find("updater_self_update"), std::string::npos) << line;
  EXPECT_FALSE(waitForStart().empty());
}

}  // namespace
}  // namespace updater
