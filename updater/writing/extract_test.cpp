#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "testing/archives.h"
#include "testing/extract_update.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/shell.h"
#include "updater/log.h"
#include "updater/paths.h"
#include "updater/timing.h"
#include "updater/lang.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"
#include "updater/writing/entry_rules.h"
#include "updater/writing/placing.h"
#include "updater/writing/room_layout.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::exists;
using testsupport::extractUpdate;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::writeFile;
using testsupport::ZipItem;

std::string stagedName() { return base::format("updater.exe.%d.pending", base::currentProcessId()); }

TEST(ExtractNames, LockedErrorTexts) {
  EXPECT_FALSE(isFileLockedError({}));
  EXPECT_TRUE(isFileLockedError(base::Error::New(
      "rename a b: The process cannot access the file because it is being used by another process.")));
  EXPECT_TRUE(isFileLockedError(base::Error::New("open x: Access is denied.")));
  EXPECT_FALSE(isFileLockedError(base::Error::New("open x: access is denied.")));  // case-sensitive
  EXPECT_FALSE(isFileLockedError(base::Error::New("open x: The system cannot find the file specified.")));
}

class ExtractTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("APPDATA");
    procedureTiming().lockedRetryPause = std::chrono::milliseconds(0);
    app = root / "app";
    zip = root / "update.zip";
    fs::create_directories(app);
    headless::reset();
    loadLanguage("en-US");
    ASSERT_TRUE(createUpdaterWindow("test").ok());
  }
  void TearDown() override {
    closeLog();
    headless::reset();
  }

  // The bar's values posted while the files were moved, each checked to
  // come with its own text. Those of the writing before them are checked
  // to rise from 0 ("extracting") up to kWritingProgressEnd at most.
  std::vector<int> movePosts() {
    std::vector<int> moves;
    int writing = -1;
    for (const auto& [progress, text] : headless::view().posted) {
      if (writing < 0) {
        EXPECT_EQ(progress, 0);
        EXPECT_EQ(text, t("updater.extracting"));
        writing = 0;
        continue;
      }
      EXPECT_EQ(text, t("updater.extractProgress", progress));
      if (moves.empty() && progress <= kWritingProgressEnd) {
        EXPECT_GT(progress, writing);
        writing = static_cast<int>(progress);
      } else {
        moves.push_back(static_cast<int>(progress));
      }
    }
    return moves;
  }

  ScratchDir root;
  std::string app, zip;
};

// One archive content, made by each of three tools; the folder must end up
// the same whatever made it.
class ExtractByTool : public ExtractTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(ExtractByTool, WritesTheTreeSkipsControlFilesAndStagesTheUpdater) {
  const std::string tool = GetParam();
  // Names in GBK as Windows tools store them, except for 7z, which always
  // writes UTF-8.
  const std::string chineseDir = tool == "7z" ? "中文目录" : testsupport::gbk("中文目录");
  const std::string chineseFile = tool == "7z" ? "说明.txt" : testsupport::gbk("说明.txt");
  const std::vector<std::pair<std::string, std::string>> files = {
      {"main.exe", "new main"},
      {chineseDir + "/" + chineseFile, "说明内容"},
      {"a/b/c.txt", "two folders deep"},
      {"UPDATER.EXE", "new updater"},
      {"run.bat", "skip"},
      {"update.zip", "skip"},
      {"sub/run.bat", "skip"},
      {"sub/updater.exe", "skip"},
      {"utf8-名字.txt", "utf-8 name"},
  };
  if (tool == "python") {
    std::vector<ZipItem> items;
    items.push_back({"empty_dir/", "", true});
    for (const auto& [name, data] : files) items.push_back({name, data, false, name == "utf8-名字.txt", true});
    testsupport::makeZipWithPython(zip, items);
  } else {
    ScratchDir src;
    for (const auto& [name, data] : files) writeFile(src / name, data);
    fs::create_directories(src / "empty_dir");
    if (tool == "zip") testsupport::makeZipWithInfoZip(zip, src.path());
    else testsupport::makeZipWith7z(zip, src.path());
  }

  // The folder before the update: an old read-only executable, a file
  // named as applications name their saves in progress (the update's own
  // files wait elsewhere and never touch it), a file the archive does not
  // name, the running updater.
  writeFile(app + "/main.exe", "old main");
  fs::permissions(app + "/main.exe", fs::perms::all, fs::perm_options::remove);
  fs::permissions(app + "/main.exe", fs::perms::owner_read, fs::perm_options::add);
  writeFile(app + "/main.exe.tmp", "the application's save in progress");
  writeFile(app + "/keep.txt", "untouched");
  writeFile(app + "/updater.exe", "running updater");

  auto result = extractUpdate(zip, app);
  ASSERT_TRUE(result.ok()) << result.err.message();
  EXPECT_EQ(result.value, joinPath(app, stagedName()));

  auto tree = snapshot(app);
  tree.erase("sub");  // a folder entry of the zip tools; the files in it are skipped
  const std::map<std::string, std::string> expected = {
      {"main.exe", "new main"},
      {"main.exe.tmp", "the application's save in progress"},
      {"中文目录", "<dir>"},
      {"中文目录/说明.txt", "说明内容"},
      {"a", "<dir>"},
      {"a/b", "<dir>"},
      {"a/b/c.txt", "two folders deep"},
      {"empty_dir", "<dir>"},
      {"keep.txt", "untouched"},
      {"updater.exe", "running updater"},
      {stagedName(), "new updater"},
      {"utf8-名字.txt", "utf-8 name"},
  };
  EXPECT_EQ(tree, expected);
  EXPECT_TRUE((fs::status(app + "/main.exe").permissions() & fs::perms::owner_write) != fs::perms::none);

  // Five files placed of five counted: the last post is exactly where the
  // moves end.
  EXPECT_EQ(movePosts(), (std::vector<int>{83, 86, 89, 92, kPlacingProgressEnd}));
}

INSTANTIATE_TEST_SUITE_P(Tools, ExtractByTool, ::testing::Values("python", "zip", "7z"));

TEST_F(ExtractTest, ThreeFilesPostEightyFiveNinetyNinetyFive) {
  testsupport::makeZipWithPython(zip, {{"d/", "", true}, {"a", "1"}, {"d/b", "2"}, {"run.bat", "x"}, {"c", "3"}});
  auto result = extractUpdate(zip, app);
  ASSERT_TRUE(result.ok()) << result.err.message();
  EXPECT_EQ(result.value, "");
  EXPECT_EQ(movePosts(), (std::vector<int>{85, 90, 95}));
}

TEST_F(ExtractTest, NothingIsWrittenOutsideTheFolder) {
  const std::vector<std::string> names = {
      "../escape1.txt",       "a/../../escape2.txt",     "a\\..\\..\\escape3.txt", "a/..\\../escape4.txt",
      "/abs1.txt",            "\\abs2.txt",              "\\\\server\\share\\unc.txt", "..",
      "../",                  "inside.txt",
  };
  std::vector<ZipItem> items;
  for (const auto& n : names) items.push_back({n, "payload " + n, n.back() == '/' || n == ".."});
  testsupport::makeZipWithPython(zip, items);
  const std::string outside = root.path();
  writeFile(outside + "/escape1.txt", "must stay");

  auto before = snapshot(outside);
  auto result = extractUpdate(zip, app);
  ASSERT_TRUE(result.ok()) << result.err.message();
  auto after = snapshot(outside);
  for (auto* tree : {&before, &after}) {
    for (auto it = tree->begin(); it != tree->end();) {
      it = (it->first == "app" || it->first.rfind("app/", 0) == 0) ? tree->erase(it) : std::next(it);
    }
  }
  EXPECT_EQ(before, after);
  EXPECT_EQ(readFile(app + "/inside.txt"), "payload inside.txt");
  // Refused entries count but post nothing: the last value stays below the end.
  ASSERT_FALSE(movePosts().empty());
  EXPECT_LT(movePosts().back(), kPlacingProgressEnd);
}

// A file entry whose name comes back to the folder itself cannot take the
// folder's place: it is left out, and nothing beside the folder is touched.
TEST_F(ExtractTest, FileEntryNamingTheFolderItselfIsRefused) {
  writeFile(root / "app.tmp", "someone else's file");
  testsupport::makeZipWithPython(zip, {{"x/..", "payload"}, {".", "payload"}, {"inside.txt", "in"}});

  auto result = extractUpdate(zip, app);
  EXPECT_TRUE(result.ok()) << result.err.message();
  EXPECT_EQ(readFile(root / "app.tmp"), "someone else's file");
  EXPECT_TRUE(fs::is_directory(app));
  EXPECT_EQ(readFile(app + "/inside.txt"), "in");
}

// A damaged entry is found while the files are staged: nothing is written,
// the entries before it included, and nothing temporary stays.
TEST_F(ExtractTest, CorruptedEntryWritesNothing) {
  testsupport::makeZipWithPython(zip, {{"a.txt", "first", false, false, false},
                                   {"updater.exe", "new updater", false, false, false},
                                   {"b.txt", "CORRUPT-ME-PLEASE", false, false, false},
                                   {"c.txt", "never written", false, false, false}});
  std::string bytes = readFile(zip);
  size_t at = bytes.find("CORRUPT-ME-PLEASE");
  ASSERT_NE(at, std::string::npos);
  bytes[at] = 'X';
  writeFile(zip, bytes);
  writeFile(app + "/b.txt", "old b");

  auto result = extractUpdate(zip, app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err.message().rfind("解压 b.txt 失败: ", 0), 0u) << result.err.message();
  EXPECT_EQ(result.value, "");
  EXPECT_EQ(snapshot(app), (std::map<std::string, std::string>{{"b.txt", "old b"}}));
  EXPECT_EQ(movePosts(), std::vector<int>{});
}

// Names that cannot name a plain file of the folder on Windows fail the
// update before anything is written.
TEST_F(ExtractTest, NamesOfNoPlainFileFailBeforeAnythingIsWritten) {
  const char* names[] = {"main.exe:Zone.Identifier", "dir/na:me.txt", "CON", "sub/aux.txt", "com1.log",
                         "trailing.", "dir /x.txt"};
  writeFile(app + "/main.exe", "old main");
  for (const char* name : names) {
    testsupport::makeZipWithPython(zip, {{"a/first.txt", "first"}, {name, "payload"}, {"main.exe", "new main"}});
    auto result = extractUpdate(zip, app);
    EXPECT_EQ(result.err.message().rfind(base::format("解压 %s 失败: 无效的文件名: ", name), 0), 0u)
        << result.err.message();
    EXPECT_EQ(snapshot(app), (std::map<std::string, std::string>{{"main.exe", "old main"}})) << name;
  }
}

TEST_F(ExtractTest, ArchivesThatCannotBeUsed) {
  testsupport::makeZipWithPython(zip, {{"dir/", "", true}, {"update.zip", "x"}, {"RUN.BAT", "x"},
                                   {"sub/updater.exe", "x"}});
  auto empty = extractUpdate(zip, app);
  EXPECT_EQ(empty.err.message(), "zip 文件为空");

  writeFile(zip, "this is no zip archive");
  auto notZip = extractUpdate(zip, app);
  EXPECT_EQ(notZip.err.message().rfind("打开 zip 失败: ", 0), 0u) << notZip.err.message();

  auto missing = extractUpdate(root / "missing.zip", app);
  EXPECT_EQ(missing.err.message().rfind("打开 zip 失败: ", 0), 0u) << missing.err.message();
  EXPECT_EQ(snapshot(app).size(), 0u);
}

TEST_F(ExtractTest, FileThatCannotBeReplacedIsSkippedAndLogged) {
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

// A folder where nothing new can be made (on Windows: Program Files without
// elevation, Controlled Folder Access) fails the update before its first
// file; skipping would leave every file old and still report success.
TEST_F(ExtractTest, FolderThatRefusesNewFilesFailsBeforeTheFirstFile) {
  writeFile(app + "/a.txt", "old a");
  writeFile(app + "/b.txt", "old b");
  testsupport::makeZipWithPython(zip, {{"a.txt", "new a"}, {"b.txt", "new b"}});
  initLog(app);
  // Immutable: no entry may be added, even by root.
  ASSERT_EQ(testsupport::setImmutable(app, true), "");
  auto result = extractUpdate(zip, app);
  closeLog();
  EXPECT_EQ(testsupport::setImmutable(app, false), "");

  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err.message(),
            base::format("无法创建等待放置的文件夹: mkdir %s\\%s: %s", app, roomName(1), std::strerror(EPERM)));
  EXPECT_EQ(result.value, "");
  EXPECT_EQ(readFile(app + "/a.txt"), "old a");
  EXPECT_EQ(readFile(app + "/b.txt"), "old b");
  EXPECT_EQ(readFile(app + "/updater.log").find("extract_skipped_locked"), std::string::npos);
  EXPECT_EQ(movePosts(), std::vector<int>{});
}

TEST_F(ExtractTest, PerUserEntriesAreCopiedIntoApplicationData) {
  ScratchDir appData;
  const std::string brand = appData / "Palomir";
  fs::create_directories(brand + "/db");  // the marker: the folder is in use
  writeFile(brand + "/db/palomir.db", "user database");
  writeFile(brand + "/db/other.db", "old other");
  ::setenv("APPDATA", appData.path().c_str(), 1);
  testsupport::makeZipWithPython(zip, {{"cache/", "", true},
                                   {"DB/palomir.db", "shipped database"},
                                   {"db/other.db", "new other"},
                                   {"Window.CFG", "shipped window"},
                                   {"cloud.log", "log"},
                                   {"logs/cloud.log", "not per-user"},
                                   {"main.exe", "main"},
                                   // Inside the application folder, outside the per-user one.
                                   {"db/../../app/climb.txt", "climbs"}});
  auto result = extractUpdate(zip, app);
  ASSERT_TRUE(result.ok()) << result.err.message();

  EXPECT_EQ(readFile(app + "/DB/palomir.db"), "shipped database");
  EXPECT_EQ(readFile(app + "/main.exe"), "main");
  EXPECT_EQ(readFile(app + "/climb.txt"), "climbs");
  EXPECT_EQ(snapshot(appData.path()).count("app"), 0u);
  auto tree = snapshot(brand);
  const std::map<std::string, std::string> expected = {
      {"cache", "<dir>"},
      {"db", "<dir>"},
      {"db/palomir.db", "user database"},
      {"DB", "<dir>"},
      {"DB/palomir.db", "shipped database"},  // a folder of its own on a case-sensitive system
      {"db/other.db", "new other"},
      {"Window.CFG", "shipped window"},
      {"cloud.log", "log"},
  };
  EXPECT_EQ(tree, expected);
}

// Folders as .NET Framework and Windows PowerShell write them: "name\\",
// zero length, no attributes. They are made as folders (also in the
// per-user folder), count for nothing, and the files inside them land there.
TEST_F(ExtractTest, BackslashFolderEntriesAreFolders) {
  ScratchDir appData;
  const std::string brand = appData / "Palomir";
  fs::create_directories(brand + "/db");
  ::setenv("APPDATA", appData.path().c_str(), 1);
  const std::vector<std::string> files = {"assets\\img\\logo.txt", "readme.txt", "db\\new.db"};
  testsupport::makeZipLikeWindows(zip, {"assets\\img\\", files[0], "assets\\img\\icons\\", "assets\\empty\\",
                                        files[1], "db\\cache\\", files[2]});

  auto result = extractUpdate(zip, app);
  ASSERT_TRUE(result.ok()) << result.err.message();
  const std::map<std::string, std::string> expected = {
      {"assets", "<dir>"},
      {"assets/img", "<dir>"},
      {"assets/img/logo.txt", testsupport::windowsEntryData(files[0])},
      {"assets/img/icons", "<dir>"},
      {"assets/empty", "<dir>"},
      {"readme.txt", testsupport::windowsEntryData(files[1])},
      {"db", "<dir>"},
      {"db/cache", "<dir>"},
      {"db/new.db", testsupport::windowsEntryData(files[2])},
  };
  EXPECT_EQ(snapshot(app), expected);
  const std::map<std::string, std::string> expectedAppData = {
      {"db", "<dir>"},
      {"db/cache", "<dir>"},
      {"db/new.db", testsupport::windowsEntryData(files[2])},
  };
  EXPECT_EQ(snapshot(brand), expectedAppData);
  // Three files counted and placed: the folders post nothing.
  EXPECT_EQ(movePosts(), (std::vector<int>{85, 90, 95}));
}

// An end record that counts fewer entries than the directory holds is a
// damaged archive: refused before anything is written, not extracted in part.
TEST_F(ExtractTest, EntryCountTheDirectoryDoesNotBearOutIsRefusedBeforeWriting) {
  testsupport::makeZipWithPython(zip, {{"a.txt", "a"}, {"b.txt", "b"}, {"c.txt", "c"}});
  std::string bytes = readFile(zip);
  const size_t end = testsupport::endRecordOffset(bytes);
  testsupport::put16(bytes, end + 8, 2);
  testsupport::put16(bytes, end + 10, 2);
  writeFile(zip, bytes);

  auto result = extractUpdate(zip, app);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(result.err.message(), "打开 zip 失败: damaged zip file: end record counts 2 entries, the central directory holds 3");
  EXPECT_EQ(snapshot(app).size(), 0u);
  EXPECT_EQ(movePosts(), std::vector<int>{});
}

// A file that someone holds when its move comes (a scanner that opened it
// after it was written) does not hold up the files behind it: they are put
// in place first, and it is tried again in the rounds after them. Here the
// holder lets go once the last file is in place; one at a time, the last
// file would have waited for it, and it would have been skipped.
TEST_F(ExtractTest, HeldFileWaitsForTheFilesBehindIt) {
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
