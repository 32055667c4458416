/*
 * Checks the quoting, building and encoding of the helper script, and the refusals that come
 * before a helper starts. The script tests start no helper; shell tools decode the encoded form,
 * as a check independent of the encoder. The scheduling test opens the log in a scratch folder,
 * because it reads that log afterwards to see that nothing was scheduled.
 */
#include "updater/self_update.h"

#include <gtest/gtest.h>

#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/shell.h"
#include "updater/log.h"
#include "updater/paths.h"

namespace updater {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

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

// Decodes the way PowerShell does with the real tools: Base64, then
// UTF-16LE.
std::string decodeWithTools(const std::string& base64, const ScratchDir& dir) {
  writeFile(dir / "encoded.txt", base64);
  return testsupport::capture("base64 -d '" + (dir / "encoded.txt") + "' | iconv -f UTF-16LE -t UTF-8");
}

TEST(SelfUpdate, EncodedScriptDecodesBackToTheScript) {
  ScratchDir dir;
  // A folder named like a marker of the template is a path like any other.
  for (const std::string target : {"C:\\Users\\Bob's PC\\Palomir\\updater.exe", "C:\\‘引号’\\‚x‛\\updater.exe",
                                   "C:\\emoji \U0001F600\\updater.exe", "C:\\{{logPath}}\\updater.exe"}) {
    const std::string staged = target + ".4242.pending";
    std::string script = helperScript(staged, target, "C:\\log", 4242);
    std::string encoded = encodeScript(script);
    EXPECT_EQ(encoded.size() % 4, 0u);
    EXPECT_EQ(encoded.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/="),
              std::string::npos);
    EXPECT_EQ(decodeWithTools(encoded, dir), script) << target;
    // The newline in each search means the literal must end its line. Were filled-in text scanned
    // for markers again, the folder {{logPath}} would become the log path and these matches would
    // fail.
    EXPECT_NE(script.find("$stagedPath = " + scriptLiteral(staged) + "\n"), std::string::npos) << script;
    EXPECT_NE(script.find("$targetPath = " + scriptLiteral(target) + "\n"), std::string::npos) << script;
    EXPECT_NE(script.find("$logPath = 'C:\\log'\n"), std::string::npos) << script;
  }
  // Padding of 1 and 2 bytes: "a" is 2 UTF-16 bytes, "ab" 4.
  EXPECT_EQ(encodeScript("a"), "YQA=");
  EXPECT_EQ(encodeScript("ab"), "YQBiAA==");
  // Three characters make 6 bytes, two full groups of three, so no padding follows.
  EXPECT_EQ(encodeScript("abc"), "YQBiAGMA");
}

class ScheduleTest : public ::testing::Test {
 protected:
  void SetUp() override { initLog(dir.path()); }
  // Runs before the fixture's members are destroyed, so the log is closed while its folder still
  // exists.
  void TearDown() override { closeLog(); }
  ScratchDir dir;
};

TEST_F(ScheduleTest, RefusesBadPairsBeforeStartingAnything) {
  const std::string staged = joinPath(dir.path(), "updater.exe.1.pending");
  const std::string target = joinPath(dir.path(), "updater.exe");
  const std::string sameFolder = "更新器临时文件必须与目标文件位于同一目录且名称不同";
  // The staged file exists, so the first refusal below comes from the folders differing, not from
  // a missing file.
  writeFile(dir / "updater.exe.1.pending", "new");
  EXPECT_EQ(scheduleUpdaterReplacement(staged, joinPath(dir.path(), "sub\\updater.exe"), 1).message(), sameFolder);
  EXPECT_EQ(scheduleUpdaterReplacement(target, target, 1).message(), sameFolder);
  // Differs from the target only in letter case, which still counts as the same name.
  EXPECT_EQ(scheduleUpdaterReplacement(joinPath(dir.path(), "UPDATER.EXE"), target, 1).message(), sameFolder);
  // Folder and names are acceptable here, so the call gets as far as the missing staged file.
  base::Error missing = scheduleUpdaterReplacement(joinPath(dir.path(), "gone.pending"), target, 1);
  EXPECT_EQ(missing.systemCode(), 2u) << missing.message();  // file not found, unchanged
  EXPECT_EQ(readFile(dir / "updater.log").find("scheduled"), std::string::npos);
}

}  // namespace
}  // namespace updater
