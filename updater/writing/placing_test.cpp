#include "updater/writing/placing.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "base/files.h"
#include "base/format.h"
#include "testing/archives.h"
#include "testing/extract_update.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/writing_fixture.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/timing.h"
#include "updater/writing/waiting_check.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::extractUpdate;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;
using testsupport::ZipItem;

// An update staged and looked at, its moves not begun: what meets its
// waiting files from here on meets them once the moves have begun (the
// placing is where the first move happens).
class PlacingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("APPDATA");
    procedureTiming().lockedRetryPause = std::chrono::milliseconds(0);
  }
  void TearDown() override { closeLog(); }

  void stage(const std::vector<ZipItem>& items) {
    for (const ZipItem& item : items) writeFile(app + "/" + item.name, "old " + item.name);
    testsupport::makeZipWithPython(zip, items);
    initLog(logFolder.path());
    auto result = stageUpdate(zip, app);
    ASSERT_TRUE(result.ok()) << result.err.message();
    staged = std::move(result.value);
    ASSERT_FALSE(confirmWaitingFiles(*staged));
  }

  // Where the k-th file waits, as this system writes the path.
  std::string waiting(size_t k) const { return base::systemPathForm(staged->waitingPath(k)); }

  std::vector<std::string> logged(const std::string& event) {
    closeLog();
    std::vector<std::string> out;
    const std::string text = readFile(logFolder / "updater.log");
    for (size_t pos = 0, end; (end = text.find('\n', pos)) != std::string::npos; pos = end + 1) {
      const std::string message = text.substr(pos + 22, end - pos - 22);
      if (message.rfind("[UpdateDiag] " + event + " ", 0) == 0) out.push_back(message);
    }
    return out;
  }

  ScratchDir root, logFolder;
  std::string app = root / "app";
  std::string zip = root / "update.zip";
  std::unique_ptr<StagedUpdate> staged;
};

// A waiting file gone (a scanner's late quarantine), one changed (another
// file of the same size put in its place), a whole folder of the room gone:
// each is written again from the archive, with its folders, and moved, with
// the look's log line, and every file is as the archive holds it.
TEST_F(PlacingTest, WaitingFilesGoneOrChangedAtTheirMovesAreWrittenAgain) {
  stage({{"a.txt", "new a"}, {"lib/b.txt", "new b"}, {"new/deep/c.txt", "new c"}, {"e.txt", "new e"}});
  ASSERT_TRUE(fs::remove(waiting(0)));
  ASSERT_TRUE(fs::remove_all(folderOf(folderOf(waiting(2)))));
  writeFile(waiting(3) + ".x", "xxxxx");
  fs::rename(waiting(3) + ".x", waiting(3));

  auto placed = placeUpdate(*staged);
  staged.reset();

  ASSERT_TRUE(placed.ok()) << placed.err.message();
  for (const auto& [name, data] : {std::pair<std::string, std::string>{"a.txt", "new a"},
                                   {"lib/b.txt", "new b"}, {"new/deep/c.txt", "new c"}, {"e.txt", "new e"}}) {
    EXPECT_EQ(readFile(app + "/" + name), data) << name;
  }
  const auto rewritten = logged("waiting_file_rewritten");
  ASSERT_EQ(rewritten.size(), 3u);
  EXPECT_NE(rewritten[0].find("file=\"a.txt\""), std::string::npos) << rewritten[0];
  EXPECT_NE(rewritten[0].find("reason=missing"), std::string::npos) << rewritten[0];
  EXPECT_NE(rewritten[1].find("file=\"new/deep/c.txt\""), std::string::npos) << rewritten[1];
  EXPECT_NE(rewritten[1].find("reason=missing"), std::string::npos) << rewritten[1];
  EXPECT_NE(rewritten[2].find("file=\"e.txt\""), std::string::npos) << rewritten[2];
  EXPECT_NE(rewritten[2].find("reason=changed"), std::string::npos) << rewritten[2];
}

// A waiting file that goes while the disk fills up cannot be written again:
// the moves go on, that file keeps its old content, and the error and the
// log say which.
TEST_F(PlacingTest, FileThatCannotBeWrittenAgainKeepsItsOldContentAndTheMovesGoOn) {
  testsupport::SmallDisk disk(app, 64 * 1024 * 1024);
  ASSERT_EQ(disk.error(), "");
  std::vector<ZipItem> items;
  for (int i = 0; i < 5; ++i) {
    std::mt19937 random(i);
    std::string data(128 * 1024, '\0');
    for (char& ch : data) ch = static_cast<char>(random());
    items.push_back({base::format("f%d.bin", i), data});
  }
  stage(items);
  ASSERT_TRUE(fs::remove(waiting(1)));
  ASSERT_TRUE(fs::remove(waiting(3)));
  ASSERT_EQ(disk.shrinkTo(0), "");

  auto placed = placeUpdate(*staged);
  staged.reset();

  ASSERT_FALSE(placed.ok());
  EXPECT_EQ(placed.err.message().rfind("2 个文件保留了旧内容, 第一个: 解压 f1.bin 失败: ", 0), 0u) << placed.err.message();
  for (int i = 0; i < 5; ++i) {
    const std::string name = base::format("f%d.bin", i);
    EXPECT_EQ(readFile(app + "/" + name), i == 1 || i == 3 ? "old " + name : items[i].data) << name;
  }
  const auto failed = logged("move_failed");
  ASSERT_EQ(failed.size(), 2u);
  EXPECT_EQ(failed[0].rfind(base::format("[UpdateDiag] move_failed file=%q destination=%q error=", "f1.bin",
                                         joinPath(app, "f1.bin")),
                            0),
            0u)
      << failed[0];
  EXPECT_NE(failed[1].find("file=\"f3.bin\""), std::string::npos) << failed[1];
}

TEST(Placing, LockedErrorTexts) {
  EXPECT_FALSE(isFileLockedError({}));
  EXPECT_TRUE(isFileLockedError(base::Error::New(
      "rename a b: The process cannot access the file because it is being used by another process.")));
  EXPECT_TRUE(isFileLockedError(base::Error::New("open x: Access is denied.")));
  EXPECT_FALSE(isFileLockedError(base::Error::New("open x: access is denied.")));  // case-sensitive
  EXPECT_FALSE(isFileLockedError(base::Error::New("open x: The system cannot find the file specified.")));
}

// The writing as a whole (staged, looked at, placed), for what placing
// decides: the bar of the moves, files held or in use.
class PlacingFlowTest : public testsupport::WritingTest {};

TEST_F(PlacingFlowTest, ThreeFilesPostEightyFiveNinetyNinetyFive) {
  testsupport::makeZipWithPython(zip, {{"d/", "", true}, {"a", "1"}, {"d/b", "2"}, {"run.bat", "x"}, {"c", "3"}});
  auto result = extractUpdate(zip, app);
  ASSERT_TRUE(result.ok()) << result.err.message();
  EXPECT_EQ(result.value, "");
  EXPECT_EQ(movePosts(), (std::vector<int>{85, 90, 95}));
}

TEST_F(PlacingFlowTest, FileThatCannotBeReplacedIsSkippedAndLogged) {
  writeFile(app + "/main.exe", "old main");
  // An immutable file refuses to be replaced even for root, as a running
  // executable does on Windows.
  ASSERT_EQ(testsupport::setImmutable(app + "/main.exe", true), "")
      << "the test needs root and a file system with immutable files";
  testsupport::makeZipWithPython(zip, {{"main.exe", "new main"}, {"other.txt", "other"}});
  initLog(app);

  auto result = extractUpdate(zip, app);
  closeLog();
  EXPECT_EQ(testsupport::setImmutable(app + "/main.exe", false), "");
  ASSERT_TRUE(result.ok()) << result.err.message();
  EXPECT_EQ(readFile(app + "/main.exe"), "old main");
  EXPECT_EQ(readFile(app + "/other.txt"), "other");
  const std::string log = readFile(app + "/updater.log");
  const std::string expected = base::format("[UpdateDiag] extract_skipped_locked file=%q destination=%q error=",
                                            "main.exe", joinPath(app, "main.exe"));
  EXPECT_NE(log.find(expected), std::string::npos) << log;
  EXPECT_EQ(movePosts(), (std::vector<int>{87}));  // only other.txt of two
}

// A file that someone holds when its move comes (a scanner that opened it
// after it was written) does not hold up the files behind it: they are put
// in place first, and it is tried again in the rounds after them. Here the
// holder lets go once the last file is in place; one at a time, the last
// file would have waited for it, and it would have been skipped.
TEST_F(PlacingFlowTest, HeldFileWaitsForTheFilesBehindIt) {
  procedureTiming().lockedRetryPause = std::chrono::milliseconds(100);
  std::vector<ZipItem> items;
  for (int i = 0; i < 10; ++i) {
    writeFile(app + base::format("/f%d.txt", i), base::format("old %d", i));
    items.push_back({base::format("f%d.txt", i), base::format("new %d", i)});
  }
  testsupport::makeZipWithPython(zip, items);
  ASSERT_EQ(testsupport::setImmutable(app + "/f3.txt", true), "");
  std::thread holder([&] {
    for (int i = 0; i < 30000 && readFile(app + "/f9.txt") != "new 9"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(testsupport::setImmutable(app + "/f3.txt", false), "");
  });
  initLog(app);

  auto result = extractUpdate(zip, app);
  holder.join();
  closeLog();

  ASSERT_TRUE(result.ok()) << result.err.message();
  for (int i = 0; i < 10; ++i) EXPECT_EQ(readFile(app + base::format("/f%d.txt", i)), base::format("new %d", i));
  EXPECT_EQ(readFile(app + "/updater.log").find("extract_skipped_locked"), std::string::npos);
  EXPECT_EQ(movePosts(), (std::vector<int>{81, 83, 84, 86, 87, 89, 90, 92, 93, 95}));
}

}  // namespace
}  // namespace updater
