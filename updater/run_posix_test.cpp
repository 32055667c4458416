// The run sequence on the native headless window: the update task beside
// the message loop, the exit codes and what reaches the log and the screen.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "testing/scratch_dir.h"
#include "updater/lang.h"
#include "updater/run.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"

namespace fs = std::filesystem;

namespace {

using Pair = std::pair<int64_t, std::string>;

// Each test supplies the update hook and calls run(), which returns only after the update thread,
// if started, has been joined. Values the hook wrote by reference can therefore be read afterwards
// without a lock.
class RunTest : public ::testing::Test {
 protected:
  // The headless window is shared by the process and is reset before each test. LC_ALL fixes the
  // language at "en-US", so the expected screen texts can be English. The replaced pause runs on
  // the update thread and records the length instead of waiting.
  void SetUp() override {
    updater::headless::reset();
    setenv("LC_ALL", "en_US.UTF-8", 1);
    hooks_.pause = [this](std::chrono::milliseconds d) {
      pauses_.push_back(d);
      // The failure text is on screen while the task pauses.
      windowDuringPause_ = updater::headless::view();
    };
  }
  // A run loads its language into activeMessages, which outlives it; clearing keeps one test's
  // texts out of the next.
  void TearDown() override {
    unsetenv("LC_ALL");
    updater::headless::reset();
    updater::activeMessages.clear();
  }
  // The log's messages without their time prefix.
  std::vector<std::string> logMessages() const {
    // The message starts at byte 22 of a line. Lines of 22 bytes or fewer are kept whole, so an
    // unexpected short line still shows up in a comparison.
    std::ifstream in(dir_ / "updater.log", std::ios::binary);
    std::vector<std::string> out;
    std::string line;
    while (std::getline(in, line)) out.push_back(line.size() > 22 ? line.substr(22) : line);
    return out;
  }
  int run(std::vector<std::string> args) { return updater::runUpdater(args, hooks_); }

  testsupport::ScratchDir dir_;
  updater::RunHooks hooks_;
  std::vector<std::chrono::milliseconds> pauses_;
  updater::headless::WindowView windowDuringPause_;
};

TEST_F(RunTest, CompletedUpdateExitsZero) {
  std::string gotDir, gotExe;
  hooks_.update = [&](const std::string& workDir, const std::string& exeName) {
    gotDir = workDir;
    gotExe = exeName;
    updater::postUIUpdate(100, "updater.complete");
    return base::Error();
  };
  EXPECT_EQ(run({"--update", dir_.path(), "app.exe"}), 0);
  EXPECT_EQ(gotDir, dir_.path());
  EXPECT_EQ(gotExe, "app.exe");
  EXPECT_TRUE(pauses_.empty());
  const auto v = updater::headless::view();
  // The window is gone by now, yet the view still holds its title and the updates posted to it.
  EXPECT_FALSE(v.exists);
  EXPECT_EQ(v.title, "Updater");
  EXPECT_EQ(v.posted, (std::vector<Pair>{{100, "Update complete!"}}));
  // Compares the whole log, so an extra line or a changed order fails as well.
  EXPECT_EQ(logMessages(), (std::vector<std::string>{
                               "=== updater 启动 ===",
                               "工作目录: " + dir_.path(),
                               "系统语言: en-US",
                               "更新完成",
                           }));
}

TEST_F(RunTest, FailedUpdateShowsTheErrorPausesAndExitsOne) {
  hooks_.update = [](const std::string&, const std::string&) {
    return base::Error::Wrap("update.zip 不存在: ", base::Error::New("no such file"));
  };
  EXPECT_EQ(run({dir_.path()}), 1);
  ASSERT_EQ(pauses_.size(), 1u);
  // The fixture leaves failurePause at its default, so this pins the 5000 ms without spending
  // them.
  EXPECT_EQ(pauses_[0], std::chrono::milliseconds(5000));
  // This view was copied inside the pause: the window was still open then and is closed once the
  // run returns.
  EXPECT_TRUE(windowDuringPause_.exists);
  EXPECT_EQ(windowDuringPause_.posted.back(),
            (Pair{0, "Update failed: update.zip 不存在: no such file"}));
  EXPECT_FALSE(updater::headless::view().exists);
  EXPECT_EQ(logMessages().back(), "更新失败: update.zip 不存在: no such file");
}

// An exception out of the update hook must end as exit code 2, with the same pause and on-screen
// text as a returned error, not as a crash of the update thread.
TEST_F(RunTest, FaultInTheUpdateExitsTwo) {
  hooks_.update = [](const std::string&, const std::string&) -> base::Error {
    throw std::runtime_error("boom");
  };
  // The screen text is built from three parts: the message for "updater.failed", the prefix added
  // in updateTask, and what() of the exception.
  EXPECT_EQ(run({dir_.path()}), 2);
  ASSERT_EQ(pauses_.size(), 1u);
  EXPECT_EQ(windowDuringPause_.posted.back(), (Pair{0, "Update failed: 内部错误: boom"}));
  EXPECT_EQ(logMessages().back(), "更新流程 PANIC: boom");

  // A fault that carries no message still reads as something.
  hooks_.update = [](const std::string&, const std::string&) -> base::Error { throw 42; };
  // The second run uses the same folder and log, so only the last line is checked.
  EXPECT_EQ(run({dir_.path()}), 2);
  EXPECT_EQ(logMessages().back(), "更新流程 PANIC: unknown fault");
}

// Without a window the run ends before the update thread is created, so the hook must stay
// uncalled and the exit code is 1.
TEST_F(RunTest, NoWindowMeansNoUpdate) {
  bool called = false;
  hooks_.update = [&](const std::string&, const std::string&) {
    called = true;
    return base::Error();
  };
  updater::headless::failWindowCreation(true);
  testing::internal::CaptureStdout();
  EXPECT_EQ(run({dir_.path()}), 1);
  // The text appears twice because runUpdater puts its own prefix before an error whose message
  // reads the same.
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "创建窗口失败: 创建窗口失败\n");
  EXPECT_FALSE(called);
  EXPECT_EQ(logMessages().back(), "创建窗口失败: 创建窗口失败");
}

// The user closes the window while the update runs: the loop ends at once,
// the update goes on without a window, and its exit code still counts.
TEST_F(RunTest, ClosingTheWindowDoesNotCancelTheUpdate) {
  // Atomic because the update thread sets it while the test's thread runs the message loop.
  std::atomic<bool> finished{false};
  hooks_.update = [&](const std::string&, const std::string&) {
    updater::headless::closeByUser();
    // Bounds the wait for the window to close, so a message loop that ignores the close request
    // fails the test instead of hanging it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (updater::headless::view().exists && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::yield();
    }
    // Posted after the window has closed, so it must leave nothing in `posted`.
    updater::postUIUpdate(100, "updater.complete");
    finished = true;
    // An error rather than success: exit code 1 can only arrive if the main thread waited for the
    // update after its loop had ended.
    return base::Error::New("late failure");
  };
  EXPECT_EQ(run({dir_.path()}), 1);
  EXPECT_TRUE(finished);
  EXPECT_TRUE(updater::headless::view().posted.empty());
}

// The log cannot be opened in a folder that does not exist. The run must go on without it, hand
// the path to the update unchanged and not create the folder.
TEST_F(RunTest, MissingFolderRunsWithoutALog) {
  const std::string missing = dir_ / "missing";
  std::string gotDir;
  hooks_.update = [&](const std::string& workDir, const std::string&) {
    gotDir = workDir;
    return base::Error::New("update.zip 不存在");
  };
  EXPECT_EQ(run({missing}), 1);
  EXPECT_EQ(gotDir, missing);
  EXPECT_FALSE(fs::exists(missing));
}

}  // namespace
