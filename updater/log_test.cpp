#include "updater/log.h"

#include <gtest/gtest.h>

#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace {

class LogTest : public ::testing::Test {
 protected:
  void TearDown() override { updater::closeLog(); }
  std::vector<std::string> lines() const {
    std::istringstream in(raw());
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::string raw() const { return testsupport::readFile(dir_ / "updater.log"); }
  testsupport::ScratchDir dir_;
};

const std::regex kLine(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*)$)");

std::string messageOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return "<malformed: " + line + ">";
  return m[1];
}

TEST_F(LogTest, AppendsAfterEarlierRunsWithOpeningLines) {
  testsupport::writeFile(dir_ / "updater.log", "[earlier] run\n");
  // The folder is given with a trailing separator and a "." element, as a
  // caller may pass it; the log lands in the folder all the same.
  const std::string workDir = dir_.path() + "/./";
  updater::initLog(workDir);
  ASSERT_TRUE(updater::logIsOpen());
  updater::logMsg("100%% done");  // always formatted
  updater::logMsg("[UpdateDiag] update_start workDir=%q exeName=%q", "C:\\app dir", "main.exe");
  updater::closeLog();

  const auto got = lines();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0], "[earlier] run");
  EXPECT_EQ(messageOf(got[1]), "=== updater 启动 ===");
  EXPECT_EQ(messageOf(got[2]), "工作目录: " + workDir);
  EXPECT_EQ(messageOf(got[3]), "100% done");
  EXPECT_EQ(messageOf(got[4]),
            R"([UpdateDiag] update_start workDir="C:\\app dir" exeName="main.exe")");
  EXPECT_EQ(raw().find('\r'), std::string::npos);  // line feed only
}

TEST_F(LogTest, NoLogWhenFolderIsMissingOrAfterClose) {
  updater::initLog(dir_ / "missing");
  EXPECT_FALSE(updater::logIsOpen());
  updater::logMsg("dropped");  // must not crash
  EXPECT_FALSE(testsupport::exists(dir_ / "missing"));

  updater::initLog(dir_.path());
  updater::closeLog();
  updater::logMsg("after close");
  EXPECT_EQ(lines().size(), 2u);
}

// The update task and the main thread log at the same time; no line may be
// torn or mixed with another.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  updater::initLog(dir_.path());
  const int kPerThread = 50;
  auto writer = [&](const char* who) {
    for (int i = 0; i < kPerThread; ++i) updater::logMsg("%s line %d of a longer message text", who, i);
  };
  std::thread a(writer, "task");
  std::thread b(writer, "main");
  a.join();
  b.join();
  updater::closeLog();
  const auto got = lines();
  ASSERT_EQ(got.size(), 2u + 2 * kPerThread);
  const std::regex body(R"((task|main) line \d+ of a longer message text)");
  for (size_t i = 2; i < got.size(); ++i) {
    EXPECT_TRUE(std::regex_match(messageOf(got[i]), body)) << got[i];
  }
}

}  // namespace
