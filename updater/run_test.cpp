#include "updater/run.h"

#include <gtest/gtest.h>

namespace {

TEST(ParseCommandLine, Table) {
  const std::string cwd = "C:\\cwd";
  const struct {
    std::vector<std::string> args;
    const char* workDir;
    const char* exeName;
  } cases[] = {
      {{}, "C:\\cwd", "main.exe"},
      {{"--update"}, "C:\\cwd", "main.exe"},
      {{"--update", "D:\\app"}, "D:\\app", "main.exe"},
      {{"--update", ""}, "C:\\cwd", "main.exe"},
      {{"--update", "", "app.exe"}, "C:\\cwd", "app.exe"},
      {{"--update", "D:\\app", ""}, "D:\\app", "main.exe"},
      {{"--update", "D:\\app", "app.exe", "extra"}, "D:\\app", "app.exe"},
      // Positional words are taken as they are, empty ones included.
      {{"D:\\app"}, "D:\\app", "main.exe"},
      {{""}, "", "main.exe"},
      {{"D:\\app", ""}, "D:\\app", ""},
      {{"D:\\app", "app.exe", "extra"}, "D:\\app", "app.exe"},
      // The keyword is exact and only counts first.
      {{"--UPDATE", "x.exe"}, "--UPDATE", "x.exe"},
      {{"--update ", "x.exe"}, "--update ", "x.exe"},
      {{"D:\\app", "--update"}, "D:\\app", "--update"},
  };
  for (const auto& c : cases) {
    const auto got = updater::parseCommandLine(c.args, cwd);
    std::string shown;
    for (const auto& a : c.args) shown += "[" + a + "]";
    EXPECT_EQ(got.workDir, c.workDir) << shown;
    EXPECT_EQ(got.exeName, c.exeName) << shown;
  }
  // An unreadable current directory counts as the empty text.
  EXPECT_EQ(updater::parseCommandLine({"--update"}, "").workDir, "");
}

}  // namespace
