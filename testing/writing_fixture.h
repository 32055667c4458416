// The fixture of the tests of the writing as a whole (testing/extract_update.h):
// an empty application folder beside update.zip, no per-user folder, the
// headless window in English, and no pause between the rounds of retries.
// Header only: the test programs of the writing include it into their one
// unit (cmake/testing.cmake).
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/process.h"
#include "testing/scratch_dir.h"
#include "updater/lang.h"
#include "updater/log.h"
#include "updater/timing.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"
#include "updater/writing/placing.h"
#include "updater/writing/staging.h"

namespace testsupport {

class WritingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("APPDATA");
    updater::procedureTiming().lockedRetryPause = std::chrono::milliseconds(0);
    app = root / "app";
    zip = root / "update.zip";
    std::filesystem::create_directories(app);
    updater::headless::reset();
    updater::loadLanguage("en-US");
    ASSERT_TRUE(updater::createUpdaterWindow("test").ok());
  }
  void TearDown() override {
    updater::closeLog();
    updater::headless::reset();
  }

  // The bar's values posted while the files were moved, each checked to
  // come with its own text. Those of the writing before them are checked
  // to rise from 0 ("extracting") up to kWritingProgressEnd at most.
  std::vector<int> movePosts() {
    std::vector<int> moves;
    int writing = -1;
    for (const auto& [progress, text] : updater::headless::view().posted) {
      if (writing < 0) {
        EXPECT_EQ(progress, 0);
        EXPECT_EQ(text, updater::t("updater.extracting"));
        writing = 0;
        continue;
      }
      EXPECT_EQ(text, updater::t("updater.extractProgress", progress));
      if (moves.empty() && progress <= updater::kWritingProgressEnd) {
        EXPECT_GT(progress, writing);
        writing = static_cast<int>(progress);
      } else {
        moves.push_back(static_cast<int>(progress));
      }
    }
    return moves;
  }

  // The name this process stages a new updater under.
  static std::string stagedName() { return base::format("updater.exe.%d.pending", base::currentProcessId()); }

  ScratchDir root;
  std::string app, zip;
};

}  // namespace testsupport
