#include "updater/writing/staging.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <ostream>
#include <random>
#include <thread>

#include "base/format.h"
#include "testing/archives.h"
#include "testing/extract_update.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/writing_fixture.h"
#include "updater/paths.h"
#include "updater/writing/placing.h"
#include "updater/writing/room_layout.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::extractUpdate;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::writeFile;
using testsupport::ZipItem;

// The folders an update writes to: the application folder and the per-user
// folder, in use (it holds its marker) so that per-user entries are staged
// there too.
class StagingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app);
    writeFile(brand + "/window.cfg", "user window");
    ::setenv("APPDATA", appData.c_str(), 1);
  }
  void TearDown() override { ::unsetenv("APPDATA"); }

  ScratchDir root;
  std::string app = root / "app";
  std::string appData = root / "appdata";
  std::string brand = appData + "/Palomir";
  std::string zip = root / "update.zip";
};

// What staging finds and fails on, before anything is stopped.
struct StagingFailure {
  const char* what;
  const char* expectedError;  // the beginning of the error's message
  // Makes update.zip and the folder's condition; returns a clean-up, or nothing.
  std::function<std::function<void()>(const std::string& app, const std::string& zip)> prepare;
};

std::ostream& operator<<(std::ostream& out, const StagingFailure& c) { return out << c.what; }

// Files of distinct content, stored (a changed byte is a CRC-32 mismatch),
// per-user ones among them, and new folders on the way.
std::vector<ZipItem> manyFiles(int count) {
  std::vector<ZipItem> items;
  for (int i = 0; i < count; ++i) {
    std::string name = base::format(i % 5 == 0 ? "db/d%04d.db" : i % 5 == 1 ? "new/deep/n%04d.dat" : "lib/m%04d.dat", i);
    items.push_back({name, base::format("new content of file %d\n", i) + std::string(3000, 'n'), false, false, false});
  }
  return items;
}

void damage(const std::string& zip, const std::string& entry) {
  std::string bytes = readFile(zip);
  bytes[testsupport::entryDataOffset(bytes, entry) + 1500] ^= 0x01;
  writeFile(zip, bytes);
}

const StagingFailure kStagingFailures[] = {
    {"DamagedEntryLate", "解压 lib/m0037.dat 失败: CRC-32 mismatch: ",
     [](const std::string&, const std::string& zip) {
       testsupport::makeZipWithPython(zip, manyFiles(40));
       damage(zip, "lib/m0037.dat");
       return std::function<void()>();
     }},
    {"DamagedUpdater", "暂存更新器失败: CRC-32 mismatch: ",
     [](const std::string&, const std::string& zip) {
       auto items = manyFiles(10);
       items.push_back({"updater.exe", "new updater" + std::string(3000, 'u'), false, false, false});
       testsupport::makeZipWithPython(zip, items);
       damage(zip, "updater.exe");
       return std::function<void()>();
     }},
    // Only one folder of the application refuses new files (a deny rule of
    // its own on Windows); files before it were staged elsewhere.
    {"SubfolderThatRefusesNewFiles", "解压 plugins/x.dll 失败: open ",
     [](const std::string& app, const std::string& zip) {
       writeFile(app + "/plugins/x.dll", "old plugin");
       auto items = manyFiles(20);
       items.push_back({"plugins/x.dll", "new plugin"});
       testsupport::makeZipWithPython(zip, items);
       EXPECT_EQ(testsupport::setImmutable(app + "/plugins", true), "");
       return std::function<void()>([app] { EXPECT_EQ(testsupport::setImmutable(app + "/plugins", false), ""); });
     }},
    {"FolderWhereAFileGoes", "解压 lib/m0007.dat 失败: 已有同名的文件夹: ",
     [](const std::string& app, const std::string& zip) {
       writeFile(app + "/lib/m0007.dat/inside.txt", "a folder in the way");
       testsupport::makeZipWithPython(zip, manyFiles(20));
       return std::function<void()>();
     }},
    {"FileWhereAFolderGoes", "解压 plugins/x.dll 失败: open ",
     [](const std::string& app, const std::string& zip) {
       writeFile(app + "/plugins", "an old file named like the new folder");
       auto items = manyFiles(20);
       items.push_back({"plugins/x.dll", "new plugin"});
       testsupport::makeZipWithPython(zip, items);
       return std::function<void()>();
     }},
    {"FileAndFolderOfOneName", "解压 Plugins/x.dll 失败: 与 plugins 冲突: 同一名称既是文件又是文件夹",
     [](const std::string&, const std::string& zip) {
       auto items = manyFiles(20);
       items.push_back({"plugins", "a file"});
       items.push_back({"Plugins/x.dll", "a file in a folder of the same name"});
       testsupport::makeZipWithPython(zip, items);
       return std::function<void()>();
     }},
    // The update's own rooms are no place for an entry: it would be
    // written over the files waiting there.
    {"EntryInAWaitingRoom", "解压 lib/.Palomir-Update-7/x 失败: 无效的文件名: 更新器自用的名称: .Palomir-Update-7",
     [](const std::string&, const std::string& zip) {
       auto items = manyFiles(20);
       items.push_back({"lib/.Palomir-Update-7/x", "in a room's name"});
       testsupport::makeZipWithPython(zip, items);
       return std::function<void()>();
     }},
};

class StagingFailureTest : public StagingTest, public ::testing::WithParamInterface<StagingFailure> {};

// Nothing of a failed staging stays: no waiting room, no folder made, in
// the application folder or the per-user one.
TEST_P(StagingFailureTest, LeavesBothFoldersAsTheyWere) {
  const StagingFailure& c = GetParam();
  auto cleanUp = c.prepare(app, zip);
  const auto before = snapshot(app), beforeUser = snapshot(appData);

  auto staged = stageUpdate(zip, app);
  if (cleanUp) cleanUp();

  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.err.message().rfind(c.expectedError, 0), 0u) << staged.err.message();
  EXPECT_EQ(snapshot(app), before);
  EXPECT_EQ(snapshot(appData), beforeUser);
}

INSTANTIATE_TEST_SUITE_P(Cases, StagingFailureTest, ::testing::ValuesIn(kStagingFailures),
                         [](const auto& info) { return std::string(info.param.what); });

// Staged, nothing is in place yet: the files wait in rooms of the update's
// own, at the top of the application folder and of the per-user folder,
// each under its target's path, and nothing sits beside a target. A StagedUpdate
// that is not placed takes its rooms with it.
TEST_F(StagingTest, StagedFilesWaitInRoomsOfTheirOwnUntilPlaced) {
  writeFile(app + "/a.txt", "old a");
  testsupport::makeZipWithPython(zip, {{"a.txt", "new a"}, {"db/new.db", "new db"}});
  const auto before = snapshot(app), beforeUser = snapshot(appData);
  const std::string room = roomName(1);
  {
    auto staged = stageUpdate(zip, app);
    ASSERT_TRUE(staged.ok()) << staged.err.message();
    auto now = snapshot(app);
    EXPECT_EQ(now["a.txt"], "old a");
    EXPECT_EQ(now[room + "/files/a.txt"], "new a");
    EXPECT_EQ(now[room + "/files/db/new.db"], "new db");
    EXPECT_EQ(now.count("db/new.db"), 0u);
    EXPECT_EQ(snapshot(brand)[room + "/files/db/new.db"], "new db");
    for (const auto& [path, content] : now) EXPECT_EQ(path.find(".tmp"), std::string::npos) << path;
  }
  auto after = snapshot(app);
  after.erase("db");  // folders made for the staging stay, as extraction would have made them
  EXPECT_EQ(after, before);
  auto afterUser = snapshot(appData);
  afterUser.erase("Palomir/db");
  EXPECT_EQ(afterUser, beforeUser);
}

// Random bytes: stored, they are read as they are; deflated, they inflate
// at the speed of the inflater.
std::string noise(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string data(size, '\0');
  for (char& ch : data) ch = static_cast<char>(random());
  return data;
}

// Several entries are written at once, and the folder ends the same on any
// number of threads: of the entries for one file (in the names Windows takes
// for one) the later lands, wherever the threads were.
TEST_F(StagingTest, TheLaterOfTwoEntriesForOneFileLandsOnAnyNumberOfThreads) {
  std::map<std::string, std::string> first;
  for (size_t threads : {1, 3, 8}) {
    SCOPED_TRACE(base::format("%d threads", threads));
    fs::remove_all(app);
    fs::create_directories(app);
    std::vector<ZipItem> items = {{"x.txt", "first " + noise(200000, 1)}};
    for (int i = 0; i < 30; ++i) items.push_back({base::format("lib/f%02d.dat", i), noise(3000 + i, i)});
    items.push_back({"sub/../X.txt", "second"});
    items.push_back({"db/y.db", "first y"});
    for (int i = 30; i < 60; ++i) items.push_back({base::format("lib/f%02d.dat", i), noise(3000 + i, i)});
    items.push_back({"x.txt", "third"});
    items.push_back({"DB/Y.db", "second y"});
    testsupport::makeZipWithPython(zip, items);
    StagingOptions options;
    options.threads = threads;

    auto staged = stageUpdate(zip, app, options);
    ASSERT_TRUE(staged.ok()) << staged.err.message();
    auto placed = placeUpdate(*staged.value);
    ASSERT_TRUE(placed.ok()) << placed.err.message();
    staged.value.reset();

    auto now = snapshot(app);
    EXPECT_EQ(now["x.txt"], "third");
    EXPECT_EQ(readFile(brand + "/DB/Y.db"), "second y");
    if (first.empty()) first = now;
    EXPECT_EQ(now, first);
  }
}

// Two damaged entries: a large one early, whose damage shows only at its
// end, and a small one late, which another thread finds long before. The
// error names the first in archive order, as one file at a time would have,
// and nothing of the staging stays.
TEST_F(StagingTest, FirstDamagedEntryInArchiveOrderWhicheverThreadFindsIt) {
  writeFile(app + "/keep.txt", "old");
  std::vector<ZipItem> items = {{"a.txt", "a"}, {"big.bin", noise(24 * 1024 * 1024, 7), false, false, false}};
  for (int i = 0; i < 40; ++i) items.push_back({base::format("lib/f%02d.dat", i), noise(2000, i), false, false, false});
  testsupport::makeZipWithPython(zip, items);
  std::string bytes = readFile(zip);
  bytes[testsupport::entryDataOffset(bytes, "big.bin") + 24 * 1024 * 1024 - 10] ^= 0x01;
  bytes[testsupport::entryDataOffset(bytes, "lib/f30.dat") + 1000] ^= 0x01;
  writeFile(zip, bytes);
  const auto before = snapshot(app), beforeUser = snapshot(appData);
  StagingOptions options;
  options.threads = 4;

  auto staged = stageUpdate(zip, app, options);

  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.err.message().rfind("解压 big.bin 失败: CRC-32 mismatch", 0), 0u) << staged.err.message();
  EXPECT_EQ(snapshot(app), before);
  EXPECT_EQ(snapshot(appData), beforeUser);
}

// The disk fills up (another program takes the room the check found)
// while four threads write: the update fails on the write that found no
// room, whichever it was, and every waiting file and folder made goes.
TEST_F(StagingTest, DiskThatFillsWhileSeveralThreadsWrite) {
  testsupport::SmallDisk disk(app, 64 * 1024 * 1024);
  ASSERT_EQ(disk.error(), "");
  writeFile(app + "/keep.txt", "old");
  std::vector<ZipItem> items;
  for (int i = 0; i < 40; ++i) items.push_back({base::format("new/f%02d.bin", i), noise(1024 * 1024, i)});
  testsupport::makeZipWithPython(zip, items);
  // Room for the 40 MiB and the margin, and a little more.
  ASSERT_EQ(disk.shrinkTo(42 * 1024 * 1024), "");
  const auto before = snapshot(app);
  const std::string room = app + "/" + roomName(1);
  std::thread filler([&] {
    for (int i = 0; i < 600000 && !testsupport::exists(room); ++i) std::this_thread::sleep_for(std::chrono::microseconds(50));
    // As much as it gets, a MiB at a time, beside the writing threads.
    std::FILE* f = std::fopen((app + "/someone-else.bin").c_str(), "wb");
    const std::string chunk(1024 * 1024, 'x');
    while (f && std::fwrite(chunk.data(), 1, chunk.size(), f) == chunk.size() && std::fflush(f) == 0) {
    }
    if (f) std::fclose(f);
  });
  StagingOptions options;
  options.threads = 4;

  auto staged = stageUpdate(zip, app, options);
  filler.join();
  fs::remove(app + "/someone-else.bin");

  ASSERT_FALSE(staged.ok());
  EXPECT_EQ(staged.err.message().rfind("解压 new/f", 0), 0u) << staged.err.message();
  EXPECT_NE(staged.err.message().find(std::strerror(ENOSPC)), std::string::npos) << staged.err.message();
  EXPECT_EQ(snapshot(app), before);
}

// A folder of targets on another volume (a mounted drive, a junction to
// one) gets a room of its own there, noted in the journal of the room at
// the top: a file moves to its target in one rename only within a volume.
TEST_F(StagingTest, FolderOnAnotherVolumeGetsARoomThere) {
  testsupport::SmallDisk disk(app + "/mnt", 16 * 1024 * 1024);
  ASSERT_EQ(disk.error(), "");
  writeFile(app + "/mnt/data.bin", "old data");
  testsupport::makeZipWithPython(zip, {{"a.txt", "new a"}, {"mnt/data.bin", "new data"}, {"mnt/sub/x.txt", "new x"}});
  const std::string room = roomName(1);

  auto staged = stageUpdate(zip, app);
  ASSERT_TRUE(staged.ok()) << staged.err.message();
  EXPECT_EQ(readFile(app + "/" + room + "/files/a.txt"), "new a");
  EXPECT_EQ(readFile(app + "/mnt/" + room + "/files/mnt/data.bin"), "new data");
  EXPECT_EQ(readFile(app + "/mnt/" + room + "/files/mnt/sub/x.txt"), "new x");
  EXPECT_NE(readFile(app + "/" + room + "/journal").find("room mnt\\" + room + "\n"), std::string::npos);
  auto placed = placeUpdate(*staged.value);
  ASSERT_TRUE(placed.ok()) << placed.err.message();
  staged.value.reset();
  EXPECT_EQ(snapshot(app), (std::map<std::string, std::string>{{"a.txt", "new a"},
                                                                {"mnt", "<dir>"},
                                                                {"mnt/data.bin", "new data"},
                                                                {"mnt/sub", "<dir>"},
                                                                {"mnt/sub/x.txt", "new x"}}));
}

// Two names Windows takes for one file: only the later entry is written, so
// the room needed is that of one file. The disk has room for the smaller
// one and the margin, not for both.
TEST_F(StagingTest, EntriesForOneFileNeedTheRoomOfOne) {
  testsupport::SmallDisk disk(app, 64 * 1024 * 1024);
  ASSERT_EQ(disk.error(), "");
  std::mt19937 random(1);
  std::string big(600 * 1024, '\0');
  for (char& ch : big) ch = static_cast<char>(random());
  testsupport::makeZipWithPython(zip, {{"\u01CD.txt", big}, {"\u01CE.txt", "the later, small one"}});
  ASSERT_EQ(disk.shrinkTo(1024 * 1024 + 256 * 1024), "");

  auto staged = stageUpdate(zip, app);
  ASSERT_TRUE(staged.ok()) << staged.err.message();
  auto placed = placeUpdate(*staged.value);
  ASSERT_TRUE(placed.ok()) << placed.err.message();
  staged.value.reset();
  EXPECT_EQ(snapshot(app), (std::map<std::string, std::string>{{"\u01CE.txt", "the later, small one"}}));
}

// The writing as a whole (staged, looked at, placed), for what staging
// decides: what it writes, and what it refuses before anything is placed.
class StagingFlowTest : public testsupport::WritingTest {};

// One archive content, made by each of three tools; the folder must end up
// the same whatever made it.
class StagingByTool : public StagingFlowTest, public ::testing::WithParamInterface<std::string> {};

TEST_P(StagingByTool, WritesTheTreeSkipsControlFilesAndStagesTheUpdater) {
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

INSTANTIATE_TEST_SUITE_P(Tools, StagingByTool, ::testing::Values("python", "zip", "7z"));

// A damaged entry is found while the files are staged: nothing is written,
// the entries before it included, and nothing temporary stays.
TEST_F(StagingFlowTest, CorruptedEntryWritesNothing) {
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

// A folder where nothing new can be made (on Windows: Program Files without
// elevation, Controlled Folder Access) fails the update before its first
// file; skipping would leave every file old and still report success.
TEST_F(StagingFlowTest, FolderThatRefusesNewFilesFailsBeforeTheFirstFile) {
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

TEST_F(StagingFlowTest, PerUserEntriesAreCopiedIntoApplicationData) {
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

// An end record that counts fewer entries than the directory holds is a
// damaged archive: refused before anything is written, not extracted in part.
TEST_F(StagingFlowTest, EntryCountTheDirectoryDoesNotBearOutIsRefusedBeforeWriting) {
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

}  // namespace
}  // namespace updater
