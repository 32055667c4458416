/*
 * Checks the entry-name rules as tables of names and expected answers, with no archive or folder
 * touched. Each row prints its name on failure, and the EXPECT checks let the remaining rows run.
 * The last test also feeds a built staged path back through its parser, so the two must agree on
 * the format.
 */
#include "updater/writing/entry_rules.h"

#include <gtest/gtest.h>

#include <utility>

#include "base/process.h"

namespace updater {
namespace {

TEST(EntryRules, SkipListAndUpdaterEntry) {
  struct Case {
    const char* name;
    bool skip;
    bool updater;
  };
  // Names are cleaned before they are compared: "a/../updater.exe" counts as the top-level
  // updater. Each updater row is also a skip row, so the skip answer alone cannot tell the updater
  // apart.
  const Case cases[] = {
      {"updater.exe", true, true},        {"UPDATER.EXE", true, true},     {"./Updater.exe", true, true},
      {"sub/updater.exe", true, false},   {"sub\\UpDater.exe", true, false}, {"a/../updater.exe", true, true},
      {"run.bat", true, false},           {"x/RUN.BAT", true, false},      {"update.zip", true, false},
      {"deep/Update.Zip/", true, false},  {"main.exe", false, false},      {"updater.exe.bak", false, false},
      {"updater.exe/x", false, false},    {"", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(shouldSkipFile(c.name), c.skip) << c.name;
    EXPECT_EQ(isUpdaterArchiveFile(c.name), c.updater) << c.name;
  }
}

// Names that cannot name a plain file of the folder on Windows, whatever a
// file system would make of them.
TEST(EntryRules, NamesThatNameNoPlainFile) {
  // True means usable. Device digits run from 1 to 9, so "com10" and "LPT0.log" pass, while a
  // superscript one still counts as a digit.
  const std::pair<const char*, bool> cases[] = {
      {"main.exe", true},          {"lib/a.b.c", true},         {"console.txt", true},  {"com10", true},
      {"LPT0.log", true},          {"nul-not.txt", true},       {"a/.hidden", true},    {"中文/说明.txt", true},
      {"main.exe:Zone.Identifier", false}, {"dir/na:me.txt", false}, {"C:x", false},
      {"CON", false},              {"con.txt", false},          {"sub/Aux.tar.gz", false}, {"NUL .txt", false},
      {"com1", false},             {"LPT9.log", false},         {"COM\u00B9.txt", false},
      {"trailing.", false},        {"dir./x", false},           {"space ", false},
  };
  for (const auto& [name, fine] : cases) EXPECT_EQ(nameProblem(name).empty(), fine) << name << ": " << nameProblem(name);
}

TEST(EntryRules, StagedUpdaterNames) {
  // 0 means no staged updater: "12a" is refused whole, not read as 12.
  const std::pair<const char*, int> cases[] = {
      {"updater.exe.1234.pending", 1234}, {"UPDATER.EXE.77.PENDING.TMP", 77}, {"updater.exe.5.pending.tmp", 5},
      {"updater.exe..pending", 0},        {"updater.exe.12a.pending", 0},     {"updater.exe.12.pending.bak", 0},
      {"updater.exe", 0},                 {"x.updater.exe.1.pending", 0},
  };
  for (const auto& [name, pid] : cases) EXPECT_EQ(stagedUpdaterProcess(name), pid) << name;
  // The parser takes a bare file name, so the folder and its backslash are cut off first.
  const std::string staged = stagedUpdaterPath("C:\\app");
  EXPECT_EQ(stagedUpdaterProcess(staged.substr(staged.rfind('\\') + 1)), base::currentProcessId());
}

}  // namespace
}  // namespace updater
