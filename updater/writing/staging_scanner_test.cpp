// The writing of an update under the model of an on-access scanner
// (testing/slow_close.c, loaded into a child run of this program): every
// close of a file written into the folder takes 20 ms. The closes of many
// files overlap, and the folder ends as it ends without the model: the
// later of two entries for one file winning, and after a failure every
// file as it was and nothing of the update's own left anywhere. And through the calls
// themselves (testing/file_events.c): every file is flushed to the disk
// before anything is moved into place.
#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <filesystem>
#include <sstream>

#include "base/format.h"
#include "base/process.h"
#include "testing/archives.h"
#include "testing/child.h"
#include "testing/environment.h"
#include "testing/extract_update.h"
#include "testing/files.h"
#include "testing/locations.h"
#include "testing/scratch_dir.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::extractUpdate;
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

// Closes of the update's own beside those of the files it writes, which the
// model holds as well: the journal of its waiting room, and the file made
// and removed again in each folder of targets, here one.
constexpr int kBookkeepingCloses = 2;

class StagingUnderScannerTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(app); }

  // With `events`, the flushes and moves below the scratch folder are
  // recorded there as well.
  ScannedRun extract(const std::string& events = "", const std::string& appData = "") {
    const std::string stats = root / "scanner-stats.txt";
    std::string libraries = testsupport::buildPath("testing/libpm_slow_close.so");
    if (!events.empty()) libraries += " " + testsupport::buildPath("testing/libpm_file_events.so");
    testsupport::ScopedEnv preload("LD_PRELOAD", libraries);
    testsupport::ScopedEnv dir("PM_SLOW_CLOSE_DIR", app);
    testsupport::ScopedEnv delay("PM_SLOW_CLOSE_MS", "20");
    testsupport::ScopedEnv statsFile("PM_SLOW_CLOSE_STATS", stats);
    testsupport::ScopedEnv eventsDir("PM_FILE_EVENTS_DIR", root.path());
    testsupport::ScopedEnv eventsFile("PM_FILE_EVENTS", events);
    testsupport::ScopedEnv perUser("APPDATA", appData);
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

  // What the update left of its own: waiting rooms, temporary files.
  std::vector<std::string> leftovers() {
    std::vector<std::string> found;
    for (const auto& [rel, data] : snapshot(app)) {
      if (rel.find(".palomir-update-") != std::string::npos || rel.find(".tmp") != std::string::npos) {
        found.push_back(rel);
      }
    }
    return found;
  }

  ScratchDir root;
  std::string app = root / "app";
  std::string zip = root / "update.zip";
};

TEST_F(StagingUnderScannerTest, ClosesOverlapAndEveryFileIsInPlace) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 120; ++i) {
    writeFile(app + "/" + name(i), oldContent(i));
    items.push_back({name(i), newContent(i)});
  }
  testsupport::makeZipWithPython(zip, items);

  ScannedRun run = extract();

  EXPECT_EQ(run.outcome, "ok");
  EXPECT_EQ(run.delayed, 120 + kBookkeepingCloses);  // each file's close, and the model reached them
  EXPECT_GE(run.mostAtOnce, 8) << "the closes did not overlap";
  for (int i = 0; i < 120; ++i) EXPECT_EQ(readFile(app + "/" + name(i)), newContent(i)) << name(i);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Entry 60 is damaged: the 60 files before it are written by then, most of
// them still closing; each close is waited for, and every waiting file
// removed, whatever the model held.
TEST_F(StagingUnderScannerTest, FailureWhileStagingLeavesEveryFileAsItWas) {
  std::vector<ZipItem> items;
  for (int i = 0; i < 120; ++i) {
    writeFile(app + "/" + name(i), oldContent(i));
    items.push_back({name(i), newContent(i) + std::string(2000, 'x'), false, false, false});
  }
  testsupport::makeZipWithPython(zip, items);
  std::string bytes = readFile(zip);
  bytes[testsupport::entryDataOffset(bytes, name(60)) + 1000] ^= 0x01;
  writeFile(zip, bytes);

  ScannedRun run = extract();

  EXPECT_EQ(run.outcome.rfind("解压 f060.txt 失败: CRC-32 mismatch", 0), 0u) << run.outcome;
  // The files before it, and its own, closed before it was removed.
  // Every file before it, and its own, and those the other writing threads
  // had taken by then.
  EXPECT_GE(run.delayed, 61 + kBookkeepingCloses) << "the files before the damaged one were not all written";
  for (int i = 0; i < 120; ++i) EXPECT_EQ(readFile(app + "/" + name(i)), oldContent(i)) << name(i);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// Three entries for one file, and two of them differ from the third only in
// letter case, as Windows sees names: only the last is written, and it wins.
TEST_F(StagingUnderScannerTest, EntriesForOnePlaceKeepTheirOrder) {
  testsupport::makeZipWithPython(zip, {{"x.txt", "first"},
                                       {"a.txt", "a"},
                                       {"sub/../X.txt", "second"},
                                       {"b.txt", "b"},
                                       {"x.txt", "third"},
                                       {"c.txt", "c"}});
  ScannedRun run = extract();
  EXPECT_EQ(run.outcome, "ok");
  EXPECT_EQ(readFile(app + "/x.txt"), "third");
  EXPECT_FALSE(testsupport::exists(app + "/X.txt"));
  EXPECT_EQ(run.delayed, 4 + kBookkeepingCloses);
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
}

// NTFS journals names, not data: a file moved over another before its data
// reached the disk can be found after a crash of the system with its size
// and nothing but zeros. Every staged file, the per-user copies too, is sent
// on to the device as it closes, and the file system is flushed once after
// the last of them and before anything is moved: every file moved was sent
// on before that flush.
TEST_F(StagingUnderScannerTest, EveryFileIsFlushedBeforeAnythingIsMoved) {
  const std::string appData = root / "appdata";
  const std::string brand = appData + "/Palomir";
  writeFile(brand + "/window.cfg", "user window");  // the marker: the folder is in use
  std::vector<ZipItem> items;
  for (int i = 0; i < 40; ++i) items.push_back({"lib/" + name(i), newContent(i)});
  items.push_back({"db/new.db", "shipped database"});
  items.push_back({"updater.exe", "new updater"});
  testsupport::makeZipWithPython(zip, items);
  const std::string events = root / "events.txt";

  ScannedRun run = extract(events, appData);

  ASSERT_EQ(run.outcome, "ok");
  std::set<std::string> sent, durable;
  std::vector<std::string> moved;
  std::istringstream lines(readFile(events));
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string what, from, to;
    fields >> what >> from >> to;
    if (what == "sent" || what == "fsync") {
      EXPECT_TRUE(moved.empty()) << what << " after a move: " << from;
      (what == "sent" ? sent : durable).insert(from);
    } else if (what == "syncfs") {
      EXPECT_TRUE(moved.empty()) << "the file system flushed after a move";
      durable.insert(sent.begin(), sent.end());
      sent.clear();
    } else if (what == "rename") {
      EXPECT_EQ(durable.count(from), 1u) << "moved, not flushed since it was written: " << from;
      EXPECT_NE(from.find("/.palomir-update-"), std::string::npos) << "moved from outside a waiting room: " << from;
      moved.push_back(to);
    }
  }
  EXPECT_EQ(moved.size(), 43u);  // 40 files, the database and its per-user copy, the staged updater
  EXPECT_EQ(durable.size(), 43u);
  EXPECT_EQ(readFile(brand + "/db/new.db"), "shipped database");
}

}  // namespace
}  // namespace updater
