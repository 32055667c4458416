// Extraction under the model of an on-access scanner (testing/slow_close.c,
// loaded into a child run of this program): every close of a file written
// into the folder takes 20 ms. The closes of many files overlap, and the
// folder ends as it ends without the model: files in place in archive order,
// the later of two entries for one file winning, and after a failure the
// files before it in place, those after it untouched, no temporary file
// anywhere.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "testing/archives.h"
#include "testing/child.h"
#include "testing/environment.h"
#include "testing/files.h"
#include "testing/locations.h"
#include "testing/scratch_dir.h"
#include "updater/extract.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::writeFile;
using testsupport::ZipItem;

// ARCHIVE FOLDER: extracts, and prints "ok" or the error's message.
const bool extractChild = testsupport::childMode("extract", [](const std::vector<std::string>& args) {
  auto result = extractUpdate(args.at(0), args.at(1));
  std::fputs(result.ok() ? "ok" : result.err.message().c_str(), stdout);
  return 0;
});

struct ScannedRun {
  std::string outcome;  // "ok" or the error's message
  int delayed = 0;      // closes the model held
  int mostAtOnce = 0;   // the most it held at the same time
};

class ExtractUnderScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(app); }

  ScannedRun extract() {
    const std::string stats = root / "scanner-stats.txt";
    testsupport::ScopedEnv preload("LD_PRELOAD", testsupport::buildPath("testing/libpm_slow_close.so"));
    testsupport::ScopedEnv dir("PM_SLOW_CLOSE_DIR", app);
    testsupport::ScopedEnv delay("PM_SLOW_CLOSE_MS", "20");
    testsupport::ScopedEnv statsFile("PM_SLOW_CLOSE_STATS", stats);
    testsupport::ScopedEnv noAppData("APPDATA", "");
    base::ProcessOptions options;
    options.argv = testsupport::childCommand("extract", {zip, app});
    options.output = base::OutputMode::Capture;
    options.timeLimit = std::chrono::minutes(2);
    auto done = base::runProcess(options);
    EXPECT_TRUE(done.ok()) << done.err.message();
    ScannedRun run;
    run.outcome = done.value.output;
    std::istringstream lines(testsupport::exists(stats) ? readFile(stats) : "");
    for (std::string line; std::getline(lines, line);) {
      int pid, atOnce;
      if (std::sscanf(line.c_str(), "%d %d", &pid, &atOnce) == 2) {
        ++run.delayed;
        run.mostAtOnce = std::max(run.mostAtOnce, atOnce);
      }
    }
    return run;
  }

  // Files f000.txt ... of the old and the new version.
  static std::string name(int i) { return base::format("f%03d.txt", i); }
  static std::string oldContent(int i) { return base::format("old %d", i); }
  static std::string newContent(int i) { return base::format("new %d", i); }

  std::vector<std::string> temporaryFiles() {
    std::vector<std::string> found;
    for (const auto& [rel, data] : snapshot(app)) {
      if (rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".tmp") == 0) found.push_back(rel);
    }
    return found;
  }

  ScratchDir root;
  std::string app = root / "app";
  std::string zip = root / "update.zip";
};

TEST_F(ExtractUnderScannerTest, ClosesOverlapAndEveryFileIsInPlace) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 120; ++i) {
    writeFile(app + "/" + name(i), oldContent(i));
    items.push_back({name(i), newContent(i)});
  }
  testsupport::makeZipWithPython(zip, items);

  ScannedRun run = extract();

  EXPECT_EQ(run.outcome, "ok");
  EXPECT_EQ(run.delayed, 120);  // each file's close, and the model reached them
  EXPECT_GE(run.mostAtOnce, 8) << "the closes did not overlap";
  for (int i = 0; i < 120; ++i) EXPECT_EQ(readFile(app + "/" + name(i)), newContent(i)) << name(i);
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

// Entry 60 cannot be put in place (a folder is where it goes): the files
// after it are written by then, and none of them may be put in place or
// left behind.
TEST_F(ExtractUnderScannerTest, FailureKeepsTheFilesAfterItUntouched) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 120; ++i) {
    if (i == 60) {
      writeFile(app + "/" + name(i) + "/inside.txt", "a folder in the way");
    } else {
      writeFile(app + "/" + name(i), oldContent(i));
    }
    items.push_back({name(i), newContent(i)});
  }
  testsupport::makeZipWithPython(zip, items);

  ScannedRun run = extract();

  EXPECT_EQ(run.outcome.rfind("解压 f060.txt 失败: rename ", 0), 0u) << run.outcome;
  EXPECT_GT(run.delayed, 61) << "no file after the failing one was written ahead";
  for (int i = 0; i < 120; ++i) {
    if (i == 60) continue;
    EXPECT_EQ(readFile(app + "/" + name(i)), i < 60 ? newContent(i) : oldContent(i)) << name(i);
  }
  EXPECT_EQ(readFile(app + "/f060.txt/inside.txt"), "a folder in the way");
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

// Three entries for one file, written while the ones before are still
// closing: the last one wins, as when the files are written one at a time.
TEST_F(ExtractUnderScannerTest, EntriesForOnePlaceKeepTheirOrder) {
  testsupport::makeZipWithPython(zip, {{"x.txt", "first"},
                                       {"a.txt", "a"},
                                       {"sub/../x.txt", "second"},
                                       {"b.txt", "b"},
                                       {"x.txt", "third"},
                                       {"c.txt", "c"}});
  ScannedRun run = extract();
  EXPECT_EQ(run.outcome, "ok");
  EXPECT_EQ(readFile(app + "/x.txt"), "third");
  EXPECT_EQ(run.delayed, 6);
  EXPECT_EQ(temporaryFiles(), std::vector<std::string>{});
}

}  // namespace
}  // namespace updater
