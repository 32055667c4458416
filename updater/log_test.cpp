#include "updater/log.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

namespace fs = std::filesystem;

namespace {

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    dir_ = fs::temp_directory_path() / ("updater_log_test_" + std::to_string(rd()));
    fs::create_directories(dir_);
  }
  void TearDown() override {
    updater::closeLog();
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  std::vector<std::string> lines() const {
    std::ifstream in(dir_ / "updater.log", std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line);
    return out;
  }
  std::string raw() const {
    std::ifstream in(dir_ / "updater.log", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  fs::path dir_;
};

const std::regex kLine(R"(^\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] (.*)$)");

std::string messageOf(const std::string& line) {
  std::smatch m;
  if (!std::regex_match(line, m, kLine)) return "<malformed: " + line + ">";
  return m[1];
}

TEST_F(LogTest, AppendsAfterEarlierRunsWithOpeningLines) {
  {
    std::ofstream(dir_ / "updater.log", std::ios::binary) << "[earlier] run\n";
  }
  // The folder is given with a trailing separator and a "." element, as a
  // caller may pass it; the log lands in the folder all the same.
  const std::string workDir = dir_.string() + "/./";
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
  updater::initLog((dir_ / "missing").string());
  EXPECT_FALSE(updater::logIsOpen());
  updater::logMsg("dropped");  // must not crash
  EXPECT_FALSE(fs::exists(dir_ / "missing"));

  updater::initLog(dir_.string());
  updater::closeLog();
  updater::logMsg("after close");
  EXPECT_EQ(lines().size(), 2u);
}

// The update task and the main thread log at the same time; no line may be
// torn or mixed with another.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  updater::initLog(dir_.string());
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
