/*
 * Checks the system facts against what a test can know of its own process: the program's name, its
 * arguments, its working directory, and one variable that is set and one that is not. The clock is
 * matched by shape alone, since its value differs from run to run.
 */
#include "base/system_info.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>

#include "testing/files.h"

namespace base {
namespace {

TEST(SystemInfo, ExecutablePathNamesThisTestProgram) {
  auto r = executablePath();
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_TRUE(std::filesystem::is_regular_file(testsupport::toPath(r.value))) << r.value;
  EXPECT_NE(r.value.find("base_test"), std::string::npos) << r.value;
  EXPECT_NE(directoryOf(r.value), "");
}

TEST(SystemInfo, ProcessArgumentsStartWithTheProgram) {
  std::vector<std::string> args = processArguments();
  // Stops here on an empty list, because args[0] below would then be undefined.
  ASSERT_FALSE(args.empty());
  EXPECT_NE(args[0].find("base_test"), std::string::npos) << args[0];
}

TEST(SystemInfo, DirectoryOf) {
  struct Case {
    std::string path, dir;
  } cases[] = {
      {"C:\\app\\pmguard.exe", "C:\\app"},
      {"/opt/app/pmguard", "/opt/app"},
      {"C:\\app/sub\\x.log", "C:\\app/sub"},
      {"pmguard.exe", ""},
      {"", ""},
      {"C:\\", "C:"},
  };
  for (const auto& c : cases) EXPECT_EQ(directoryOf(c.path), c.dir) << c.path;
}

TEST(SystemInfo, GetEnvTellsMissingFromEmpty) {
  // Starting from false, the first lookup must set the flag and the second must clear it again.
  bool found = false;
  EXPECT_NE(getEnv("PATH", &found), "");
  EXPECT_TRUE(found);
  EXPECT_EQ(getEnv("PM_BASE_TEST_SURELY_UNSET_VARIABLE", &found), "");
  EXPECT_FALSE(found);
}

TEST(SystemInfo, LocalTimeText) {
  EXPECT_TRUE(std::regex_match(localTimeText(), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)")))
      << localTimeText();
  EXPECT_TRUE(std::regex_match(localTimeText('/'), std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d)")));
}

TEST(SystemInfo, CurrentDirectoryExists) {
  auto r = currentDirectory();
  ASSERT_TRUE(r.ok()) << r.err.message();
  // Compares the directories themselves, not their spelling, so a symbolic link in one path does
  // no harm.
  EXPECT_TRUE(std::filesystem::equivalent(testsupport::toPath(r.value),
                                          std::filesystem::current_path()));
}

}  // namespace
}  // namespace base
