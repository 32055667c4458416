#include "updater/writing/writing_progress.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "updater/lang.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"

namespace updater {
namespace {

class WritingProgressTest : public ::testing::Test {
 protected:
  void SetUp() override {
    headless::reset();
    loadLanguage("en-US");
    ASSERT_TRUE(createUpdaterWindow("test").ok());
  }
  void TearDown() override { headless::reset(); }

  static std::vector<int64_t> posted() {
    std::vector<int64_t> values;
    for (const auto& [progress, text] : headless::view().posted) {
      EXPECT_EQ(text, t("updater.extractProgress", progress));
      values.push_back(progress);
    }
    return values;
  }
};

// A post only when the percentage moves: bytes that do not move it, or
// more bytes than the total said, post nothing, and the bar ends at its
// end, never beyond it.
TEST_F(WritingProgressTest, PostsOnlyWhenThePercentageMovesAndEndsAtItsEnd) {
  WritingProgress progress(1000, 80);
  for (uint64_t bytes : {5, 5, 10, 480, 0, 500, 300}) progress.add(bytes);
  EXPECT_EQ(posted(), (std::vector<int64_t>{1, 40, 80}));
}

// An archive of empty files only: nothing to count by, nothing posted.
TEST_F(WritingProgressTest, NothingToWriteCountsNothing) {
  WritingProgress progress(0, 80);
  progress.add(0);
  EXPECT_EQ(posted(), std::vector<int64_t>{});
}

// Several writing threads add at once: the posts still only rise, and the
// last one is the end.
TEST_F(WritingProgressTest, PostsRiseWhicheverThreadAdds) {
  constexpr int kThreads = 4, kAddsEach = 2500;
  WritingProgress progress(uint64_t{kThreads} * kAddsEach, 80);
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < kAddsEach; ++k) progress.add(1);
    });
  }
  for (std::thread& thread : threads) thread.join();
  const std::vector<int64_t> values = posted();
  ASSERT_FALSE(values.empty());
  for (size_t i = 1; i < values.size(); ++i) EXPECT_GT(values[i], values[i - 1]);
  EXPECT_EQ(values.back(), 80);
}

}  // namespace
}  // namespace updater
