// The window's contract, checked on the native stand-in, which shares the
// coalescing code with the Win32 window.
#include <gtest/gtest.h>

#include <thread>

#include "updater/lang.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"

namespace {

using Pair = std::pair<int64_t, std::string>;

class HeadlessWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    updater::headless::reset();
    updater::loadLanguage("en-US");
  }
  void TearDown() override {
    updater::headless::reset();
    updater::activeMessages.clear();
  }
};

TEST_F(HeadlessWindowTest, StartsPreparingAndShowsEachReport) {
  ASSERT_TRUE(updater::createUpdaterWindow(updater::t("updater.title")).ok());
  auto v = updater::headless::view();
  EXPECT_TRUE(v.exists);
  EXPECT_EQ(v.title, "Updater");
  EXPECT_EQ(v.statusText, "Preparing update...");
  EXPECT_EQ(v.barPosition, 0);
  EXPECT_EQ(v.percentText, "0%");

  updater::postUIUpdate(45, "updater.extractProgress", 45);
  updater::headless::pumpPending();
  v = updater::headless::view();
  EXPECT_EQ(v.statusText, "Extracting update files... 45%");
  EXPECT_EQ(v.barPosition, 45);
  EXPECT_EQ(v.percentText, "45%");

  // Out-of-range progress changes only the status line; 0 empties the bar.
  const struct {
    int64_t progress;
    int64_t bar;
    const char* percent;
  } steps[] = {{-1, 45, "45%"}, {101, 45, "45%"}, {0, 0, "0%"}, {100, 100, "100%"}};
  for (const auto& s : steps) {
    updater::postUIUpdate(s.progress, "updater.failed", "x & y");
    updater::headless::pumpPending();
    v = updater::headless::view();
    EXPECT_EQ(v.statusText, "Update failed: x & y") << s.progress;
    EXPECT_EQ(v.barPosition, s.bar) << s.progress;
    EXPECT_EQ(v.percentText, s.percent) << s.progress;
  }

  // A text the system cannot take (a zero character) leaves the line as it
  // was, while bar and percentage still move.
  updater::postUIUpdate(7, "updater.failed", std::string("a\0b", 3));
  updater::headless::pumpPending();
  v = updater::headless::view();
  EXPECT_EQ(v.statusText, "Update failed: x & y");
  EXPECT_EQ(v.percentText, "7%");
}

TEST_F(HeadlessWindowTest, ReportsBeforeTheUIThreadRunsCoalesce) {
  ASSERT_TRUE(updater::createUpdaterWindow("t").ok());
  updater::postUIUpdate(10, "updater.extracting");
  updater::postUIUpdate(36, "updater.extractProgress", 36);
  auto v = updater::headless::view();
  EXPECT_EQ(v.updateMessagesQueued, 1);
  EXPECT_EQ(v.posted, (std::vector<Pair>{{10, "Extracting update files..."},
                                         {36, "Extracting update files... 36%"}}));
  updater::headless::pumpPending();
  v = updater::headless::view();
  EXPECT_EQ(v.shown, (std::vector<Pair>{{36, "Extracting update files... 36%"}}));
  EXPECT_EQ(v.updateMessagesQueued, 0);
}

// Thousands of files report a hundred percentages: a report of the values
// the window shows already, or will show, queues no message; it is posted
// all the same. After a failed post the same values are posted again.
TEST_F(HeadlessWindowTest, TheSameValuesAgainQueueNoMessage) {
  ASSERT_TRUE(updater::createUpdaterWindow("t").ok());
  updater::postUIUpdate(50, "updater.extractProgress", 50);
  updater::headless::pumpPending();
  for (int i = 0; i < 3; ++i) updater::postUIUpdate(50, "updater.extractProgress", 50);
  auto v = updater::headless::view();
  EXPECT_EQ(v.updateMessagesQueued, 0);
  EXPECT_EQ(v.posted.size(), 4u);
  EXPECT_EQ(v.shown.size(), 1u);

  updater::headless::failUpdatePosts(true);
  updater::postUIUpdate(51, "updater.extractProgress", 51);
  updater::headless::failUpdatePosts(false);
  updater::postUIUpdate(51, "updater.extractProgress", 51);
  EXPECT_EQ(updater::headless::view().updateMessagesQueued, 1);
  updater::headless::pumpPending();
  EXPECT_EQ(updater::headless::view().percentText, "51%");
}

TEST_F(HeadlessWindowTest, FailedPostKeepsValuesForTheNextReport) {
  ASSERT_TRUE(updater::createUpdaterWindow("t").ok());
  updater::headless::failUpdatePosts(true);
  updater::postUIUpdate(10, "updater.extracting");
  EXPECT_EQ(updater::headless::view().updateMessagesQueued, 0);
  updater::headless::failUpdatePosts(false);
  updater::postUIUpdate(63, "updater.extractProgress", 63);
  EXPECT_EQ(updater::headless::view().updateMessagesQueued, 1);
  updater::headless::pumpPending();
  EXPECT_EQ(updater::headless::view().statusText, "Extracting update files... 63%");
}

TEST_F(HeadlessWindowTest, NothingHappensWithoutAWindow) {
  // Before creation.
  updater::postUIUpdate(5, "updater.extracting");
  updater::destroyWindow();
  EXPECT_TRUE(updater::headless::view().posted.empty());

  // After destruction.
  ASSERT_TRUE(updater::createUpdaterWindow("t").ok());
  updater::destroyWindow();
  EXPECT_FALSE(updater::headless::pumpPending());
  updater::postUIUpdate(5, "updater.extracting");
  updater::destroyWindow();
  auto v = updater::headless::view();
  EXPECT_FALSE(v.exists);
  EXPECT_TRUE(v.posted.empty());
  EXPECT_EQ(v.updateMessagesQueued, 0);
  // The loop of a destroyed window does not wait for anything.
  updater::messageLoop();
}

TEST_F(HeadlessWindowTest, CreationFailure) {
  updater::headless::failWindowCreation(true);
  base::Error err = updater::createUpdaterWindow("t");
  EXPECT_EQ(err.message(), "创建窗口失败");
  EXPECT_FALSE(updater::headless::view().exists);
  updater::postUIUpdate(5, "updater.extracting");
  EXPECT_TRUE(updater::headless::view().posted.empty());
}

// A task reporting as fast as it can while the UI thread runs its loop: the
// queue never holds more than one update, the last report is what stays on
// screen, and destroyWindow ends the loop.
TEST_F(HeadlessWindowTest, ConcurrentReportsAndClose) {
  ASSERT_TRUE(updater::createUpdaterWindow("t").ok());
  std::thread task([] {
    for (int i = 0; i <= 90; ++i) {
      for (int j = 0; j < 20; ++j) updater::postUIUpdate(i, "updater.extractProgress", i);
    }
    updater::postUIUpdate(100, "updater.complete");
    updater::destroyWindow();
  });
  updater::messageLoop();
  task.join();
  auto v = updater::headless::view();
  EXPECT_FALSE(v.exists);
  EXPECT_EQ(v.mostUpdateMessagesQueued, 1);
  EXPECT_EQ(v.posted.size(), 91u * 20 + 1);
  ASSERT_FALSE(v.shown.empty());
  // Shown values come in the order they were reported.
  for (size_t i = 1; i < v.shown.size(); ++i) EXPECT_LE(v.shown[i - 1].first, v.shown[i].first);
}

TEST_F(HeadlessWindowTest, UserCloseEndsTheLoopAndLaterReportsAreDropped) {
  ASSERT_TRUE(updater::createUpdaterWindow("t").ok());
  updater::headless::closeByUser();
  updater::messageLoop();
  updater::postUIUpdate(100, "updater.complete");
  updater::destroyWindow();
  EXPECT_TRUE(updater::headless::view().posted.empty());
}

}  // namespace
