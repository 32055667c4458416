#include "updater/self_update.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "base/files.h"
#include "base/format.h"
#include "updater/case_fold.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/procedure_test_util.h"

namespace updater {
namespace {

using testing::readFile;
using testing::ScratchDir;
using testing::writeFile;

TEST(SelfUpdate, ScriptLiteralsDoubleEverySingleQuote) {
  const std::pair<std::string, std::string> cases[] = {
      {"C:\\Palomir\\updater.exe", "'C:\\Palomir\\updater.exe'"},
      {"C:\\Bob's \"apps\"\\u.exe", "'C:\\Bob''s \"apps\"\\u.exe'"},
      {"D:\\\u2018a\u2019\\\u201Ab\u201B", "'D:\\\u2018\u2018a\u2019\u2019\\\u201A\u201Ab\u201B\u201B'"},
      {"E:\\中文 $x `y\\\u201Cz\u201D", "'E:\\中文 $x `y\\\u201Cz\u201D'"},  // nothing else is special
      {"", "''"},
  };
  for (const auto& [text, literal] : cases) EXPECT_EQ(scriptLiteral(text), literal) << text;
}

TEST(SelfUpdate, CaseFolding) {
  EXPECT_TRUE(equalFold("C:\\Program Files\\Palomir", "c:\\PROGRAM FILES\\palomir"));
  EXPECT_TRUE(equalFold("D:\\Приложение\\ÄÖ", "d:\\приложение\\äö"));
  EXPECT_TRUE(equalFold("\u212Aelvin", "kelvin"));
  EXPECT_TRUE(equalFold("ΣΊΣΥΦΟΣ", "σίσυφοσ"));
  EXPECT_FALSE(equalFold("C:\\a", "C:\\ab"));
  EXPECT_FALSE(equalFold("C:\\应用", "C:\\应 用"));
  EXPECT_FALSE(equalFold("\u0130", "i"));  // dotted capital I has no simple fold
}

// Decodes the way PowerShell does with the real tools: Base64, then
// UTF-16LE.
std::string decodeWithTools(const std::string& base64, const ScratchDir& dir) {
  writeFile(dir / "encoded.txt", base64);
  return testing::capture("base64 -d '" + (dir / "encoded.txt") + "' | iconv -f UTF-16LE -t UTF-8");
}

TEST(SelfUpdate, EncodedScriptDecodesBackToTheScript) {
  ScratchDir dir;
  for (const std::string target : {"C:\\Users\\Bob's PC\\Palomir\\updater.exe", "C:\\‘引号’\\‚x‛\\updater.exe",
                                   "C:\\emoji \U0001F600\\updater.exe"}) {
    std::string script = helperScript(target + ".4242.pending", target, "C:\\log", 4242);
    std::string encoded = encodeScript(script);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(decodeWithTools(encoded, dir), script) << target;
    EXPECT_NE(script.find("$targetPath = " + scriptLiteral(target) + "\r\n"), std::string::npos);
  }
  // Padding of 1 and 2 bytes: "a" is 2 UTF-16 bytes, "ab" 4.
  EXPECT_EQ(encodeScript("a"), "YQA=");
  EXPECT_EQ(encodeScript("ab"), "YQBiAA==");
  EXPECT_EQ(encodeScript("abc"), "YQBiAGMA");
}

TEST(SelfUpdate, HelperSteps) {
  std::string s = helperScript("S", "T", "L", 77);
  for (const char* statement : {
           "$ErrorActionPreference = 'Stop'\r\n$stagedPath = 'S'\r\n$targetPath = 'T'\r\n$logPath = 'L'\r\n",
           "[System.Diagnostics.Process]::GetProcessById(77)",
           "catch [System.ArgumentException]",
           "$parent.WaitForExit(60000)",
           "throw '等待更新器退出超时'",
           "$parent.Dispose()",
           "for ($attempt = 0; $attempt -lt 50; $attempt++)",
           "[System.IO.File]::Replace($stagedPath, $targetPath, $null)",
           "[System.IO.File]::Move($stagedPath, $targetPath)",
           "if ($attempt -eq 49)",
           "Start-Sleep -Milliseconds 100",
           "(Get-Date -Format 'yyyy-MM-dd HH:mm:ss') + '] [UpdateDiag] updater_self_update_complete' + "
           "[Environment]::NewLine",
           "'] [UpdateDiag] updater_self_update_failed ' + $_.Exception.Message + [Environment]::NewLine",
           "exit 0",
           "exit 1",
       }) {
    EXPECT_NE(s.find(statement), std::string::npos) << statement;
  }
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { initLog(dir.path()); }
  void TearDown() override { closeLog(); }
  ScratchDir dir;
};

TEST_F(ScheduleTest, RefusesBadPairsBeforeStartingAnything) {
  const std::string staged = joinPath(dir.path(), "updater.exe.1.pending");
  const std::string target = joinPath(dir.path(), "updater.exe");
  const std::string sameFolder = "更新器临时文件必须与目标文件位于同一目录且名称不同";
  writeFile(dir / "updater.exe.1.pending", "new");
  EXPECT_EQ(scheduleUpdaterReplacement(staged, joinPath(dir.path(), "sub\\updater.exe"), 1).message(), sameFolder);
  EXPECT_EQ(scheduleUpdaterReplacement(target, target, 1).message(), sameFolder);
  EXPECT_EQ(scheduleUpdaterReplacement(joinPath(dir.path(), "UPDATER.EXE"), target, 1).message(), sameFolder);
  base::Error missing = scheduleUpdaterReplacement(joinPath(dir.path(), "gone.pending"), target, 1);
  EXPECT_EQ(missing.systemCode(), 2u) << missing.message();  // file not found, unchanged
  EXPECT_EQ(readFile(dir / "updater.log").find("scheduled"), std::string::npos);
}

TEST_F(ScheduleTest, StartsPowerShellWithTheEncodedHelper) {
  const std::string calls = dir / "powershell_calls.txt";
  testing::FakeTools tools(dir / "bin");
  tools.add("powershell.exe", calls);
  writeFile(dir / "app/updater.exe.9.pending", "new");
  // A relative staged path and an absolute target in the same folder.
  const auto savedCwd = std::filesystem::current_path();
  std::filesystem::current_path(dir.path());
  base::Error err = scheduleUpdaterReplacement("app\\updater.exe.9.pending", joinPath(dir.path(), "app\\updater.exe"), 9);
  const std::string stagedFull = base::fullPath("app\\updater.exe.9.pending").value;
  std::filesystem::current_path(savedCwd);
  ASSERT_TRUE(err.ok()) << err.message();

  // The fake records asynchronously: wait (bounded) for its line.
  std::string recorded;
  for (int i = 0; i < 500 && recorded.find('\n') == std::string::npos; ++i) {
    recorded = readFile(calls);
    if (recorded.find('\n') == std::string::npos) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const std::string prefix = "powershell.exe -NoProfile -NonInteractive -ExecutionPolicy Bypass -EncodedCommand ";
  ASSERT_EQ(recorded.rfind(prefix, 0), 0u) << recorded;
  const std::string encoded = recorded.substr(prefix.size(), recorded.size() - prefix.size() - 1);
  const std::string targetFull = base::fullPath(joinPath(dir.path(), "app\\updater.exe")).value;
  EXPECT_EQ(decodeWithTools(encoded, dir),
            helperScript(stagedFull, targetFull, joinPath(base::fullPath(dir / "app").value, "updater.log"), 9));

  closeLog();
  const std::string log = readFile(dir / "updater.log");
  EXPECT_NE(log.find(base::format("] [UpdateDiag] updater_self_update_scheduled target=%q helperPID=", targetFull)),
            std::string::npos)
      << log;
}

}  // namespace
}  // namespace updater
