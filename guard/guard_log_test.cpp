#include "guard/guard_log.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "guard/log_stream.h"
#include "guard/options.h"

namespace guard {
namespace {

std::string readAll(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

class LogFileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    path_ = std::filesystem::temp_directory_path() /
            ("pmguard-log-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log");
    std::filesystem::remove(path_);
  }
  void TearDown() override { std::filesystem::remove(path_); }
  std::filesystem::path path_;
};

TEST_F(LogFileTest, MarkOnlyOnAnEmptyFile) {
  for (int round = 0; round < 2; ++round) {  // new file, then existing non-empty file
    auto f = openLogFile(path_.string());
    ASSERT_TRUE(f.ok()) << f.err.message();
    ASSERT_FALSE(f.value->write("line\n"));
  }
  EXPECT_EQ(readAll(path_), "\xEF\xBB\xBFline\nline\n");

  std::ofstream(path_, std::ios::trunc).close();  // existing but empty
  auto f = openLogFile(path_.string());
  ASSERT_TRUE(f.ok());
  f.value->close();
  EXPECT_EQ(readAll(path_), "\xEF\xBB\xBF");
}

TEST_F(LogFileTest, FileLinesCarryDateTimeAndTheFixedSourceTag) {
  auto f = openLogFile(path_.string());
  ASSERT_TRUE(f.ok());
  base::AppendFile* file = f.value.get();
  isConsoleMode = false;
  isLogEnabled = true;
  logstream::setWriter([file](const std::string& line) { (void)file->write(line); });
  logstream::setPrefix(true, logSourceTag());
  logPrint("监控程序已退出");
  logPrint("second");
  logstream::setWriter(logstream::standardError());
  logstream::setPrefix(true, "");
  f.value->close();

  std::string text = readAll(path_);
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
  std::istringstream lines(text.substr(3));
  std::string first, second;
  std::getline(lines, first);
  std::getline(lines, second);
  // "YYYY/MM/DD HH:MM:SS guard_log.cpp:NN: message"
  ASSERT_GT(first.size(), 20u);
  EXPECT_EQ(first[4], '/');
  EXPECT_EQ(first[7], '/');
  EXPECT_EQ(first[10], ' ');
  EXPECT_EQ(first[13], ':');
  EXPECT_EQ(first.substr(19), " " + logSourceTag() + ": 监控程序已退出");
  EXPECT_EQ(second.substr(19), " " + logSourceTag() + ": second");
  EXPECT_EQ(logSourceTag().rfind("guard_log.cpp:", 0), 0u);
}

TEST(ConsoleLine, BracketedTimestampThenMessage) {
  EXPECT_EQ(consoleLine("2024-05-06 07:08:09", "监控程序已退出"), "[2024-05-06 07:08:09] 监控程序已退出");
}

TEST(LogPrint, DaemonWithoutLogWritesNothing) {
  isConsoleMode = false;
  isLogEnabled = false;
  int lines = 0;
  logstream::setWriter([&](const std::string&) { ++lines; });
  logPrint("nothing");
  logstream::setWriter(logstream::standardError());
  EXPECT_EQ(lines, 0);
}

}  // namespace
}  // namespace guard
