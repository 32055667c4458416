/*
 * Checks the log's output: the byte-order mark, the header of file lines, the console format, and
 * silence when both mode flags are off. The flags and the log stream are process-wide and set here
 * directly, not through initLogging, so a test that calls logPrint first sets the flags it relies
 * on.
 */
#include "guard/guard_log.h"

#include <gtest/gtest.h>

#include <sstream>

#include "guard/log_stream.h"
#include "guard/options.h"
#include "testing/files.h"
#include "testing/log_capture.h"
#include "testing/scratch_dir.h"

namespace guard {
namespace {

using testsupport::readFile;

class LogFileTest : public ::testing::Test {
 protected:
  testsupport::ScratchDir dir_;
  // Initialised from dir_, so it must stay declared after it.
  const std::string path_ = dir_ / "pmguard.log";
};

TEST_F(LogFileTest, MarkOnlyOnAnEmptyFile) {
  for (int round = 0; round < 2; ++round) {  // new file, then existing non-empty file
    auto f = openLogFile(path_);
    ASSERT_TRUE(f.ok()) << f.err.message();
    ASSERT_FALSE(f.value->write("line\n"));
  }
  EXPECT_EQ(readFile(path_), "\xEF\xBB\xBFline\nline\n");

  testsupport::writeFile(path_, "");  // existing but empty
  auto f = openLogFile(path_);
  ASSERT_TRUE(f.ok());
  f.value->close();
  EXPECT_EQ(readFile(path_), "\xEF\xBB\xBF");
}

TEST_F(LogFileTest, FileLinesCarryDateTimeAndTheFixedSourceTag) {
  auto f = openLogFile(path_);
  ASSERT_TRUE(f.ok());
  base::AppendFile* file = f.value.get();
  isConsoleMode = false;
  isLogEnabled = true;
  logstream::setWriter([file](const std::string& line) { (void)file->write(line); });
  logstream::setPrefix(true, logSourceTag());
  logPrint("监控程序已退出");
  logPrint("second");
  // The writer above holds a bare pointer to the file, so the stream must be pointed elsewhere
  // before f is closed and destroyed.
  logstream::setWriter(logstream::standardError());
  logstream::setPrefix(true, "");
  f.value->close();

  std::string text = readFile(path_);
  ASSERT_EQ(text.rfind("\xEF\xBB\xBF", 0), 0u);
  // Skips the three bytes of the mark.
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
  // Date and time take 19 characters (10 + 1 + 8), so the rest starts at the space before the tag.
  EXPECT_EQ(first.substr(19), " " + logSourceTag() + ": 监控程序已退出");
  EXPECT_EQ(second.substr(19), " " + logSourceTag() + ": second");
  EXPECT_EQ(logSourceTag().rfind("guard_log.cpp:", 0), 0u);
}

TEST(ConsoleLine, BracketedTimestampThenMessage) {
  EXPECT_EQ(consoleLine("2024-05-06 07:08:09", "监控程序已退出"), "[2024-05-06 07:08:09] 监控程序已退出");
}

TEST(LogPrint, DaemonWithoutLogWritesNothing) {
  testsupport::LogCapture log;
  isConsoleMode = false;
  isLogEnabled = false;
  logPrint("nothing");
  EXPECT_TRUE(log.written().empty());
}

}  // namespace
}  // namespace guard
