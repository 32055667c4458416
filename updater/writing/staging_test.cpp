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
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "updater/writing/placing.h"
#include "updater/writing/room_layout.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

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

}  // namespace
}  // namespace updater
