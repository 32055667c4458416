#include "updater/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "updater/lang.h"
#include "updater/log.h"
#include "updater/md5.h"
#include "updater/paths.h"
#include "updater/procedure_test_util.h"
#include "updater/timing.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testing::exists;
using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;
using testing::ZipItem;

// The whole procedure natively: fake taskkill and powershell.exe first on
// PATH, the folder's own adb.exe and main.exe as scripts that record their
// calls, archives made by Python's zipfile.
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
    tools.add("taskkill", calls, "exit 128");
    tools.add("powershell.exe", calls);
    fs::create_directories(app);
    script("adb.exe", "echo \"adb.exe $*\" >> '" + calls + "'");
    script("main.exe", "echo \"main.exe started in $(pwd)\" >> '" + started + "'");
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

  void script(const std::string& name, const std::string& body) {
    writeFile(app + "/" + name, "#!/bin/sh\n" + body + "\n");
    fs::permissions(app + "/" + name, fs::perms::owner_all, fs::perm_options::add);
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

  // The application records its start asynchronously; wait, bounded.
  std::string waitForStart() {
    for (int i = 0; i < 1000 && !exists(started); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return readFile(started);
  }

  std::string executableState(const std::string& stage, const std::string& content) {
    return base::format("[UpdateDiag] executable_state stage=%s path=%q size=%d md5=%X", stage,
                        joinPath(app, "main.exe"), content.size(), md5Bytes(content));
  }

  ProcedureTiming saved;
  ScratchDir root;
  std::string app = root / "app";
  std::string calls = root / "calls.txt";
  std::string started = root / "started.txt";
  testing::FakeTools tools{root / "bin"};
  const std::string staged = base::format("updater.exe.%d.pending", base::currentProcessId());
};

TEST_F(UpdateFlowTest, CompleteUpdate) {
  const std::string oldMain = readFile(app + "/main.exe");
  testing::makeZipWithPython(app + "/update.zip", {{"data/", "", true},
                                                   {"data/config.txt", "config"},
                                                   {testing::gbk("资源/图标.png"), "icon"},
                                                   {"run.bat", "skipped"},
                                                   {"UPDATER.exe", "new updater"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }

  EXPECT_EQ(waitForStart(), "main.exe started in " + app + "\n");
  EXPECT_EQ(readFile(app + "/data/config.txt"), "config");
  EXPECT_EQ(readFile(app + "/资源/图标.png"), "icon");
  EXPECT_FALSE(exists(app + "/run.bat"));
  EXPECT_EQ(readFile(app + "/updater.exe"), "old updater");
  EXPECT_EQ(readFile(app + "/" + staged), "new updater");  // now the helper's
  EXPECT_TRUE(exists(app + "/update.zip"));                 // never deleted

  std::string callText = readFile(calls);
  for (int i = 0; i < 1000 && callText.find("powershell") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the helper records on its own time
    callText = readFile(calls);
  }
  const std::string expectedCalls =
      "taskkill /IM main.exe /F\ntaskkill /IM adb.exe /F\nadb.exe kill-server\n"
      "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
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
  EXPECT_EQ(readFile(calls), "taskkill /IM main.exe /F\ntaskkill /IM adb.exe /F\nadb.exe kill-server\n");
  EXPECT_FALSE(exists(started));
  EXPECT_EQ(posts().size(), 1u);
  EXPECT_EQ(logMessages().back(), base::format("[UpdateDiag] processes_killed exeName=%q", "main.exe"));
}

TEST_F(UpdateFlowTest, CorruptedEntryRemovesTheStagedUpdater) {
  testing::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater", false, false, false},
                                                   {"b.txt", "CORRUPT-ME-PLEASE", false, false, false}});
  std::string bytes = readFile(app + "/update.zip");
  bytes[bytes.find("CORRUPT-ME-PLEASE")] = 'X';
  writeFile(app + "/update.zip", bytes);

  base::Error err = performUpdate(app, "main.exe");
  EXPECT_EQ(err.message().rfind("解压失败: 解压 b.txt 失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(exists(app + "/" + staged));
  EXPECT_FALSE(exists(started));
  EXPECT_TRUE(exists(app + "/update.zip"));
}

TEST_F(UpdateFlowTest, ApplicationThatCannotStart) {
  testing::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater"}, {"a.txt", "a"}});
  base::Error err = performUpdate(app, "missing.exe");
  EXPECT_EQ(err.message().rfind("启动新版本失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(exists(app + "/" + staged));
  auto log = logMessages();
  const std::string exe = joinPath(app, "missing.exe");
  EXPECT_EQ(log[2].rfind(base::format("[UpdateDiag] executable_state stage=before_kill path=%q error=", exe), 0), 0u)
      << log[2];
  EXPECT_EQ(log.back().rfind(base::format("[UpdateDiag] launch_failed executable=%q error=", exe), 0), 0u)
      << log.back();
  EXPECT_EQ(readFile(calls).find("powershell"), std::string::npos);
}

TEST_F(UpdateFlowTest, HelperThatCannotStartFailsTheUpdate) {
  fs::remove(root / "bin/powershell.exe");
  testing::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater"}});
  base::Error err = performUpdate(app, "main.exe");
  EXPECT_EQ(err.message().rfind("安排更新器自身更新失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(exists(app + "/" + staged));
  EXPECT_FALSE(waitForStart().empty());  // the application was started before
}

TEST_F(UpdateFlowTest, ArchiveWithoutUpdaterSchedulesNothing) {
  testing::makeZipWithPython(app + "/update.zip", {{"a.txt", "a"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }
  EXPECT_EQ(readFile(calls).find("powershell"), std::string::npos);
  for (const auto& line : logMessages()) EXPECT_EQ(line.find("updater_self_update"), std::string::npos) << line;
  EXPECT_FALSE(waitForStart().empty());
}

}  // namespace
}  // namespace updater
