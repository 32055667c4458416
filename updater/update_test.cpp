#include "updater/update.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <functional>
#include <ostream>
#include <optional>
#include <random>
#include <thread>

#include "base/files.h"
#include "base/folder_lock.h"
#include "base/format.h"
#include "base/process.h"
#include "testing/archives.h"
#include "testing/child.h"
#include "testing/spawn.h"
#include "testing/fake_tools.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/environment.h"
#include "testing/shell.h"
#include "updater/lang.h"
#include "updater/log.h"
#include "updater/md5.h"
#include "updater/paths.h"
#include "updater/timing.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"
#include "updater/writing/room_layout.h"
#include "updater/writing/staging.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::exists;
using testsupport::readFile;
using testsupport::snapshot;
using testsupport::ScratchDir;
using testsupport::writeFile;
using testsupport::ZipItem;

// The whole procedure natively: the fake tools first on PATH, and as the
// folder's own adb.exe and main.exe, recording their calls; archives made by
// Python's zipfile.
class UpdateFlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    beforeTheFolder();
    ::unsetenv("APPDATA");
    saved = procedureTiming();
    procedureTiming() = ProcedureTiming{};
    for (auto* d : {&procedureTiming().afterKillByName, &procedureTiming().afterKillAdb,
                    &procedureTiming().beforeLaunch, &procedureTiming().afterComplete,
                    &procedureTiming().lockedRetryPause}) {
      *d = std::chrono::milliseconds(0);
    }
    tools.setExit("taskkill", 128);
    fs::create_directories(app);
    tools.install(app + "/adb.exe");
    tools.install(app + "/main.exe");
    writeFile(app + "/updater.exe", "old updater");
    headless::reset();
    loadLanguage("en-US");
    ASSERT_TRUE(createUpdaterWindow("test").ok());
    initLog(app);
  }
  void TearDown() override {
    closeLog();
    headless::reset();
    procedureTiming() = saved;
  }

  // Runs before the application folder is made.
  virtual void beforeTheFolder() {}

  // The log without its time stamps.
  std::vector<std::string> logMessages() {
    closeLog();
    std::vector<std::string> lines;
    std::string text = readFile(app + "/updater.log");
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      lines.push_back(line.size() > 22 ? line.substr(22) : line);  // "[YYYY-MM-DD HH:MM:SS] "
      pos = end + 1;
    }
    return lines;
  }

  std::vector<std::pair<int64_t, std::string>> posts() { return headless::view().posted; }

  // Holds the stop of the application for a second (each taskkill call
  // waits) and runs `meddle` on a thread of its own as soon as it comes,
  // the update's files written and waiting. Join the thread it returns.
  std::thread whenTheStopComes(std::function<void()> meddle) {
    tools.setSleep("taskkill", std::chrono::milliseconds(1000));
    return std::thread([this, meddle] {
      for (int i = 0; i < 3000 && tools.calls().find("taskkill") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      meddle();
    });
  }

  // Where the file `relative` (with "/") waits in this process's room at
  // the top of `folder`; "" when it waits nowhere.
  static std::string waitingFile(const std::string& folder, const std::string& relative) {
    const std::string prefix = base::format(".palomir-update-%d", base::currentProcessId());
    for (const auto& room : fs::directory_iterator(folder)) {
      if (room.path().filename().string().rfind(prefix, 0) != 0) continue;
      for (const auto& e : fs::recursive_directory_iterator(room.path())) {
        const std::string path = e.path().string();
        const size_t at = path.size() - relative.size();
        if (path.size() > relative.size() && path.compare(at, std::string::npos, relative) == 0 && path[at - 1] == '/') {
          return path;
        }
      }
    }
    return "";
  }

  // The recorded calls of the application (main.exe), which starts on its
  // own time, or those of the other programs.
  std::string calls(bool ofTheApplication) {
    std::string out, all = tools.calls();
    for (size_t pos = 0, end; pos < all.size(); pos = end + 1) {
      end = all.find('\n', pos);
      const std::string line = all.substr(pos, end - pos);
      if ((line == "main" || line.rfind("main\t", 0) == 0) == ofTheApplication) out += line + "\n";
    }
    return out;
  }
  bool started() { return !calls(true).empty(); }

  // The application records its start asynchronously; wait, bounded. Its
  // working directory, or "" when it has not started.
  std::string waitForStart() {
    for (int i = 0; i < 1000 && !started(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return started() ? tools.workingDirectory("main").value_or("") : "";
  }

  std::string executableState(const std::string& stage, const std::string& content) {
    return base::format("[UpdateDiag] executable_state stage=%s path=%q size=%d md5=%X", stage,
                        joinPath(app, "main.exe"), content.size(), md5Bytes(content));
  }

  ProcedureTiming saved;
  ScratchDir root;
  std::optional<testsupport::SmallDisk> disk;  // over the application folder, in some tests
  std::string app = root / "app";
  testsupport::FakeTools tools;
  const std::string staged = base::format("updater.exe.%d.pending", base::currentProcessId());
};

TEST_F(UpdateFlowTest, CompleteUpdate) {
  const std::string oldMain = readFile(app + "/main.exe");
  testsupport::makeZipWithPython(app + "/update.zip", {{"data/", "", true},
                                                   {"data/config.txt", "config"},
                                                   {testsupport::gbk("资源/图标.png"), "icon"},
                                                   {"run.bat", "skipped"},
                                                   {"UPDATER.exe", "new updater"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }

  EXPECT_EQ(waitForStart(), app);
  EXPECT_EQ(calls(true), "main\n");  // once, without arguments
  EXPECT_EQ(readFile(app + "/data/config.txt"), "config");
  EXPECT_EQ(readFile(app + "/资源/图标.png"), "icon");
  EXPECT_FALSE(exists(app + "/run.bat"));
  EXPECT_EQ(readFile(app + "/updater.exe"), "old updater");
  EXPECT_EQ(readFile(app + "/" + staged), "new updater");  // now the helper's
  EXPECT_TRUE(exists(app + "/update.zip"));                 // never deleted

  std::string callText = calls(false);
  for (int i = 0; i < 1000 && callText.find("powershell") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // the helper records on its own time
    callText = calls(false);
  }
  const std::string expectedCalls =
      "taskkill\t/IM\tmain.exe\t/F\ntaskkill\t/IM\tadb.exe\t/F\nadb\tkill-server\n"
      "powershell\t-NoProfile\t-NonInteractive\t-ExecutionPolicy\tBypass\t-EncodedCommand\t";
  EXPECT_EQ(callText.substr(0, expectedCalls.size()), expectedCalls);

  const std::string target = base::fullPath(joinPath(app, "updater.exe")).value;
  auto log = logMessages();
  ASSERT_EQ(log.size(), 9u);
  const std::vector<std::string> expected = {
      "=== updater 启动 ===",
      "工作目录: " + app,
      executableState("before_kill", oldMain),
      base::format("[UpdateDiag] update_start workDir=%q exeName=%q", app, "main.exe"),
      base::format("[UpdateDiag] processes_killed exeName=%q", "main.exe"),
      executableState("after_extract", oldMain),
      base::format("[UpdateDiag] launch_start executable=%q", joinPath(app, "main.exe")),
      base::format("[UpdateDiag] launch_success executable=%q", joinPath(app, "main.exe")),
  };
  for (size_t i = 0; i < expected.size(); ++i) EXPECT_EQ(log[i], expected[i]) << i;
  EXPECT_EQ(log[8].rfind(base::format("[UpdateDiag] updater_self_update_scheduled target=%q helperPID=", target), 0),
            0u)
      << log[8];

  // The writing takes the bar to 80 with the bytes written (6, 4 and 11 of
  // 21, in whichever order the writing threads get through them), the moves
  // on to 95.
  auto posted = posts();
  ASSERT_GE(posted.size(), 8u);
  EXPECT_EQ(posted.front(), (std::pair<int64_t, std::string>{0, t("updater.extracting")}));
  const size_t stop = posted.size() - 6;
  for (size_t i = 1; i < stop; ++i) {
    EXPECT_EQ(posted[i].second, t("updater.extractProgress", posted[i].first));
    EXPECT_GT(posted[i].first, posted[i - 1].first);
  }
  EXPECT_EQ(posted[stop - 1].first, 80);
  const std::vector<std::pair<int64_t, std::string>> expectedTail = {
      {80, t("updater.killingProcess")},
      {85, t("updater.extractProgress", 85)},
      {90, t("updater.extractProgress", 90)},
      {95, t("updater.extractProgress", 95)},
      {100, t("updater.starting")},
      {100, t("updater.complete")},
  };
  const std::vector<std::pair<int64_t, std::string>> tail(posted.begin() + stop, posted.end());
  EXPECT_EQ(tail, expectedTail);
}

TEST_F(UpdateFlowTest, ApplicationThatCannotStart) {
  testsupport::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater"}, {"a.txt", "a"}});
  base::Error err = performUpdate(app, "missing.exe");
  EXPECT_EQ(err.message().rfind("启动新版本失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(exists(app + "/" + staged));
  auto log = logMessages();
  const std::string exe = joinPath(app, "missing.exe");
  EXPECT_EQ(log[2].rfind(base::format("[UpdateDiag] executable_state stage=before_kill path=%q error=", exe), 0), 0u)
      << log[2];
  EXPECT_EQ(log.back().rfind(base::format("[UpdateDiag] launch_failed executable=%q error=", exe), 0), 0u)
      << log.back();
  EXPECT_EQ(tools.calls().find("powershell"), std::string::npos);
}

TEST_F(UpdateFlowTest, HelperThatCannotStartFailsTheUpdate) {
  fs::remove(tools.program("powershell.exe"));
  testsupport::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater"}});
  base::Error err = performUpdate(app, "main.exe");
  EXPECT_EQ(err.message().rfind("安排更新器自身更新失败: ", 0), 0u) << err.message();
  EXPECT_FALSE(exists(app + "/" + staged));
  EXPECT_FALSE(waitForStart().empty());  // the application was started before
}

TEST_F(UpdateFlowTest, ArchiveWithoutUpdaterSchedulesNothing) {
  testsupport::makeZipWithPython(app + "/update.zip", {{"a.txt", "a"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }
  EXPECT_EQ(tools.calls().find("powershell"), std::string::npos);
  for (const auto& line : logMessages()) EXPECT_EQ(line.find("updater_self_update"), std::string::npos) << line;
  EXPECT_FALSE(waitForStart().empty());
}

// Another updater at work on the folder (here the test holds the lock it
// would hold): this one ends before it stops or writes anything, and says
// why. Once the other is gone, the folder can be updated.
TEST_F(UpdateFlowTest, AnotherUpdaterAtWorkOnTheFolderEndsThisOne) {
  testsupport::makeZipWithPython(app + "/update.zip", {{"a.txt", "a"}});
  auto before = snapshot(app);
  before.erase("updater.log");
  auto other = base::tryLockFolder(app, kFolderLockName);
  ASSERT_TRUE(other.ok() && other.value) << other.err.message();

  base::Error err = performUpdate(app, "main.exe");
  EXPECT_EQ(err.message(), "另一个更新器正在更新此文件夹");
  EXPECT_EQ(tools.calls(), "");
  auto after = snapshot(app);
  after.erase("updater.log");
  EXPECT_EQ(after, before);
  EXPECT_EQ(posts(), (std::vector<std::pair<int64_t, std::string>>{}));

  other.value.reset();
  { base::Error e = performUpdate(app, "main.exe"); EXPECT_TRUE(e.ok()) << e.message(); }
  EXPECT_EQ(readFile(app + "/a.txt"), "a");
}

// The helper that puts the new updater in place after this process holds
// the folder until it ends: no other updater takes the folder meanwhile (nor
// removes the staged file, whose process has ended, as left behind).
TEST_F(UpdateFlowTest, TheHelperHoldsTheFolderUntilItEnds) {
  tools.setSleep("powershell", std::chrono::milliseconds(3000));
  testsupport::makeZipWithPython(app + "/update.zip", {{"updater.exe", "new updater"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }

  auto whileHelperRuns = base::tryLockFolder(app, kFolderLockName);
  EXPECT_TRUE(whileHelperRuns.ok() && !whileHelperRuns.value) << "the folder was free while the helper ran";
  bool free = false;
  for (int i = 0; i < 3000 && !free; ++i) {
    free = base::tryLockFolder(app, kFolderLockName).value != nullptr;
    if (!free) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_TRUE(free) << "the folder stayed taken after the helper ended";
  EXPECT_TRUE(exists(app + "/" + staged));
}

// An updater killed before it ended leaves what it wrote: its waiting rooms
// (with the journal of what it made), in the application folder and the
// per-user one, and its staged updater. The next update removes those of
// processes that no longer run, whatever archive it brings: the rooms, the
// rooms the journals name elsewhere, the folders made for an update that
// never moved anything where they are still empty. It leaves those of
// running processes (another updater's, on another folder with the same
// per-user folder) and every other file alone.
TEST_F(UpdateFlowTest, LeftoversOfEndedRunsAreRemoved) {
  ScratchDir appData;
  const std::string brand = appData / "Palomir";
  writeFile(brand + "/window.cfg", "user window");  // in use
  testsupport::ScopedEnv perUser("APPDATA", appData.path());
  testsupport::SpawnedChild gone(testsupport::childCommand("write", {"", "", "0"}));
  ASSERT_EQ(gone.wait(), 0);
  testsupport::SpawnedChild running(testsupport::childCommand("sleep"));
  ASSERT_GT(running.pid(), 0);
  const std::string ended = base::format("updater.exe.%d.pending", gone.pid());
  const std::string live = base::format("updater.exe.%d.pending", running.pid());
  for (const std::string& name : {ended, ended + ".tmp", live, std::string("updater.exe.x.pending")}) {
    writeFile(app + "/" + name, "staged by " + name);
  }
  const std::string endedRoom = base::format(".palomir-update-%d", gone.pid());
  const std::string liveRoom = base::format(".palomir-update-%d", running.pid());
  // The ended run made two folders, one of which the application has used
  // since, and a room on "another volume" below one of them.
  fs::create_directories(app + "/made/empty");
  writeFile(app + "/made/used/since.txt", "the application's");
  writeFile(app + "/made/empty/" + endedRoom + "-2/0", "waiting elsewhere");
  writeFile(app + "/" + endedRoom + "/0", "a waiting file");
  writeFile(app + "/" + endedRoom + "/journal",
            "folder " + joinPath(app, "made") + "\nfolder " + joinPath(app, "made\\empty") + "\nfolder " +
                joinPath(app, "made\\used") + "\nroom " + joinPath(app, "made\\empty\\" + endedRoom + "-2") +
                "\nroom " + joinPath(app, "keep.txt") + "\nfolder " + joinPath(root.path(), "outside"));
  writeFile(app + "/keep.txt", "not a room: named by a journal, but kept");
  fs::create_directories(root / "outside");
  writeFile(app + "/" + liveRoom + "/0", "another updater's");
  writeFile(brand + "/" + endedRoom + "/7", "a waiting per-user copy");
  writeFile(brand + "/.palomir-update-x/0", "not a room's name");
  testsupport::makeZipWithPython(app + "/update.zip", {{"a.txt", "a"}});

  base::Error err = performUpdate(app, "main.exe");

  EXPECT_TRUE(err.ok()) << err.message();
  for (const std::string& name : {ended, ended + ".tmp", endedRoom, std::string("made/empty")}) {
    EXPECT_FALSE(exists(app + "/" + name)) << name;
  }
  EXPECT_FALSE(exists(brand + "/" + endedRoom));
  for (const std::string& name : {live, std::string("updater.exe.x.pending"), liveRoom + "/0",
                                  std::string("made/used/since.txt"), std::string("keep.txt")}) {
    EXPECT_TRUE(exists(app + "/" + name)) << name;
  }
  EXPECT_TRUE(exists(brand + "/.palomir-update-x/0"));
  EXPECT_TRUE(fs::is_directory(root / "outside"));
  EXPECT_EQ(readFile(app + "/a.txt"), "a");
}

// The files waited while the application ran: one was put in quarantine, one
// written into, one replaced by another file of the same content, a per-user
// copy written into, and a whole folder of the room removed. Once the
// application has stopped each is found from a listing of its room, written
// again from the archive (with its folders) with a log line, and the update
// completes with every file as the archive holds it.
TEST_F(UpdateFlowTest, WaitingFilesGoneOrChangedAreWrittenAgain) {
  ScratchDir appData;
  const std::string brand = appData / "Palomir";
  writeFile(brand + "/window.cfg", "user window");
  testsupport::ScopedEnv perUser("APPDATA", appData.path());
  testsupport::makeZipWithPython(app + "/update.zip", {{"a.txt", "new a"}, {"b.txt", "new b"}, {"c.txt", "new c"},
                                                   {"db/d.db", "new d"}, {"e.txt", "new e"},
                                                   {"lib/sub/f.dat", "new f"}, {"lib/sub/g.dat", "new g"}});
  std::string waitingA, waitingB, waitingC, waitingD, waitingLib;
  std::thread meddler = whenTheStopComes([&] {
    waitingA = waitingFile(app, "a.txt");
    waitingB = waitingFile(app, "b.txt");
    waitingC = waitingFile(app, "c.txt");
    waitingD = waitingFile(brand, "db/d.db");
    waitingLib = folderOf(folderOf(waitingFile(app, "lib/sub/f.dat")));
    fs::remove(waitingA);
    writeFile(waitingB, "old b");  // in place: the same file, the same size
    writeFile(waitingC + ".x", "new c");
    fs::rename(waitingC + ".x", waitingC);
    writeFile(waitingD, "old d");
    fs::remove_all(waitingLib);
  });

  base::Error err = performUpdate(app, "main.exe");
  meddler.join();

  ASSERT_TRUE(err.ok()) << err.message();
  const std::pair<const char*, const char*> placed[] = {{"a.txt", "new a"}, {"b.txt", "new b"},
                                                        {"c.txt", "new c"}, {"db/d.db", "new d"},
                                                        {"e.txt", "new e"}, {"lib/sub/f.dat", "new f"},
                                                        {"lib/sub/g.dat", "new g"}};
  for (const auto& [name, data] : placed) EXPECT_EQ(readFile(app + "/" + name), data) << name;
  EXPECT_EQ(readFile(brand + "/db/d.db"), "new d");
  std::vector<std::string> rewritten;
  for (const std::string& line : logMessages()) {
    if (line.rfind("[UpdateDiag] waiting_file_rewritten ", 0) == 0) rewritten.push_back(line);
  }
  // In archive order, each with the path it waits at and why.
  const std::vector<std::pair<std::string, std::string>> expected = {
      {"a.txt", "missing"}, {"b.txt", "changed"}, {"c.txt", "changed"}, {"db/d.db", "changed"},
      {"lib/sub/f.dat", "missing"}, {"lib/sub/g.dat", "missing"}};
  ASSERT_EQ(rewritten.size(), expected.size()) << testing::PrintToString(rewritten);
  for (size_t i = 0; i < expected.size(); ++i) {
    const auto& [name, why] = expected[i];
    const std::string head = base::format("[UpdateDiag] waiting_file_rewritten file=%q path=", name);
    const std::string tail = " reason=" + why;
    EXPECT_EQ(rewritten[i].rfind(head, 0), 0u) << rewritten[i];
    EXPECT_EQ(rewritten[i].substr(rewritten[i].size() - std::min(rewritten[i].size(), tail.size())), tail)
        << rewritten[i];
  }
  EXPECT_EQ(rewritten[0], base::format("[UpdateDiag] waiting_file_rewritten file=%q path=%q reason=missing", "a.txt",
                                       app + "\\" + roomName(1) + "\\files\\a.txt"))
      << "the waiting file's own path";
}

// A waiting file that goes once the moves have begun (a scanner holds a new
// file, then puts it in quarantine): it is written again from the archive
// and moved, and the update completes with every file new and the
// application running.
TEST_F(UpdateFlowTest, WaitingFileGoneOnceTheMovesHaveBegunIsWrittenAgain) {
  procedureTiming().lockedRetryPause = std::chrono::milliseconds(300);
  std::vector<ZipItem> items;
  for (int i = 0; i < 200; ++i) {
    const std::string name = base::format("lib/f%03d.dat", i);
    writeFile(app + "/" + name, "old " + name);
    items.push_back({name, "new " + name});
  }
  testsupport::makeZipWithPython(app + "/update.zip", items);
  // Held when its move first comes: it waits for the next round of moves.
  ASSERT_EQ(testsupport::setImmutable(app + "/lib/f150.dat", true), "");
  std::thread meddler([&] {
    for (int i = 0; i < 30000 && readFile(app + "/lib/f000.dat") != "new lib/f000.dat"; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    fs::remove(waitingFile(app, "lib/f150.dat"));
    EXPECT_EQ(testsupport::setImmutable(app + "/lib/f150.dat", false), "");
  });

  base::Error err = performUpdate(app, "main.exe");
  meddler.join();

  EXPECT_TRUE(err.ok()) << err.message();
  for (const ZipItem& item : items) EXPECT_EQ(readFile(app + "/" + item.name), item.data) << item.name;
  EXPECT_FALSE(waitForStart().empty()) << "the application was not started";
  std::vector<std::string> rewritten;
  for (const std::string& line : logMessages()) {
    if (line.rfind("[UpdateDiag] waiting_file_rewritten ", 0) == 0) rewritten.push_back(line);
  }
  ASSERT_EQ(rewritten.size(), 1u);
  const std::string head = base::format("[UpdateDiag] waiting_file_rewritten file=%q path=", "lib/f150.dat");
  EXPECT_EQ(rewritten[0].rfind(head, 0), 0u) << rewritten[0];
}

// The update's own files take names no entry of the archive and no file of
// the user's can have: the user's own "updater.lock" (read-only, too) stays
// through an update, and entries named "updater.lock", "journal" and
// ".volume-flush", at the top and in a folder of the per-user set, are
// placed as any other.
TEST_F(UpdateFlowTest, NamesOfTheUpdatersOwnFilesAreOrdinaryNames) {
  ScratchDir appData;
  const std::string brand = appData / "Palomir";
  writeFile(brand + "/window.cfg", "user window");
  testsupport::ScopedEnv perUser("APPDATA", appData.path());
  writeFile(app + "/updater.lock", "the user's own");
  fs::permissions(app + "/updater.lock", fs::perms::owner_read, fs::perm_options::replace);
  testsupport::makeZipWithPython(app + "/update.zip", {{"journal", "shipped journal"},
                                                   {".volume-flush", "shipped flush"},
                                                   {"db/journal", "shipped per-user journal"},
                                                   {"db/.volume-flush", "shipped per-user flush"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }
  EXPECT_EQ(readFile(app + "/updater.lock"), "the user's own");
  EXPECT_EQ(readFile(app + "/journal"), "shipped journal");
  EXPECT_EQ(readFile(app + "/.volume-flush"), "shipped flush");
  EXPECT_EQ(readFile(brand + "/db/journal"), "shipped per-user journal");
  EXPECT_EQ(readFile(brand + "/db/.volume-flush"), "shipped per-user flush");
  // Nothing of the update's own met them on their way (a collision would
  // show as a waiting file changed).
  for (const std::string& line : logMessages()) {
    EXPECT_EQ(line.find("waiting_file_rewritten"), std::string::npos) << line;
  }
  initLog(app);

  testsupport::makeZipWithPython(app + "/update.zip", {{"updater.lock", "shipped lock"}});
  { base::Error e = performUpdate(app, "main.exe"); ASSERT_TRUE(e.ok()) << e.message(); }
  EXPECT_EQ(readFile(app + "/updater.lock"), "shipped lock");
}

// A waiting file gone while the disk filled up: it cannot be written again,
// so nothing is moved. Every waiting file is removed, the application is
// started again as it was, and the update fails with the reason.
TEST_F(UpdateFlowTest, WaitingFileThatCannotBeWrittenAgainMovesNothing) {
  ScratchDir small;
  testsupport::SmallDisk disk(small.path(), 64 * 1024 * 1024);
  ASSERT_EQ(disk.error(), "");
  const std::string folder = small.path();
  tools.install(folder + "/main.exe");
  std::map<std::string, std::string> items;
  std::vector<ZipItem> zipItems;
  for (int i = 0; i < 4; ++i) {
    const std::string name = base::format("f%d.bin", i);
    writeFile(folder + "/" + name, "old " + name);
    std::mt19937 random(i);
    std::string data(256 * 1024, '\0');
    for (char& ch : data) ch = static_cast<char>(random());
    zipItems.push_back({name, data});
  }
  // And one in folders the update makes: they go again.
  zipItems.push_back({"new/deep/g.bin", "new g"});
  testsupport::makeZipWithPython(folder + "/update.zip", zipItems);
  const auto before = snapshot(folder);
  std::thread meddler = whenTheStopComes([&] {
    fs::remove(waitingFile(folder, "f2.bin"));
    EXPECT_EQ(disk.shrinkTo(0), "");
  });

  base::Error err = performUpdate(folder, "main.exe");
  meddler.join();

  EXPECT_EQ(err.message().rfind("解压失败: 解压 f2.bin 失败: 等待中的文件已被删除或更改，且无法重新写入: write ", 0), 0u)
      << err.message();
  auto after = snapshot(folder);
  EXPECT_EQ(after, before);
  EXPECT_FALSE(waitForStart().empty()) << "the application was not started again";
  bool relaunched = false;
  for (const std::string& line : logMessages()) {
    relaunched |= line == base::format("[UpdateDiag] relaunch executable=%q", joinPath(folder, "main.exe"));
    EXPECT_EQ(line.find("launch_success"), std::string::npos) << line;
  }
  EXPECT_TRUE(relaunched);
}

// An update that cannot be applied is found before anything is stopped:
// the application keeps running (taskkill is never called) and no file of
// the folder changes. What the window shows comes from the update task
// (the message of the error returned here).
struct UnfitUpdate {
  const char* what;
  const char* expectedError;  // the beginning of the error's message
  // Makes update.zip (or not) and the folder's condition; returns a
  // clean-up to run after the update, or nothing.
  std::function<std::function<void()>(const std::string& app, testsupport::SmallDisk* disk)> prepare;
  bool smallDisk = false;
};

std::ostream& operator<<(std::ostream& out, const UnfitUpdate& c) { return out << c.what; }

// Files lib/m0000.dat ... of distinct content, stored: a byte changed in
// one of them gives a CRC-32 mismatch.
std::vector<ZipItem> manyFiles(int count, size_t size) {
  std::vector<ZipItem> items;
  for (int i = 0; i < count; ++i) {
    std::string data;
    while (data.size() < size) data += base::format("new content of file %d, line %d\n", i, data.size());
    items.push_back({base::format("lib/m%04d.dat", i), data.substr(0, size), false, false, false});
  }
  return items;
}

const UnfitUpdate kUnfitUpdates[] = {
    {"NoArchive", "update.zip 不存在: ", [](const std::string&, testsupport::SmallDisk*) {
       return std::function<void()>();
     }},
    {"ChangedByteInAnEntry", "解压失败: 解压 lib/m0025.dat 失败: CRC-32 mismatch: ",
     [](const std::string& app, testsupport::SmallDisk*) {
       testsupport::makeZipWithPython(app + "/update.zip", manyFiles(40, 3000));
       std::string bytes = readFile(app + "/update.zip");
       bytes[testsupport::entryDataOffset(bytes, "lib/m0025.dat") + 1500] ^= 0x01;
       writeFile(app + "/update.zip", bytes);
       return std::function<void()>();
     }},
    {"TruncatedArchive", "解压失败: 打开 zip 失败: ", [](const std::string& app, testsupport::SmallDisk*) {
       testsupport::makeZipWithPython(app + "/update.zip", manyFiles(40, 3000));
       std::string bytes = readFile(app + "/update.zip");
       writeFile(app + "/update.zip", bytes.substr(0, bytes.size() * 6 / 10));
       return std::function<void()>();
     }},
    {"FolderThatRefusesNewFiles", "解压失败: 无法创建等待放置的文件夹: mkdir ",
     [](const std::string& app, testsupport::SmallDisk*) {
       writeFile(app + "/a.txt", "old a");
       testsupport::makeZipWithPython(app + "/update.zip", {{"a.txt", "new a"}, {"b.txt", "new b"}});
       // Immutable: no entry may be added, even by root; the log, open
       // already, may still be written.
       EXPECT_EQ(testsupport::setImmutable(app, true), "");
       return std::function<void()>([app] { EXPECT_EQ(testsupport::setImmutable(app, false), ""); });
     }},
    {"DiskTooSmall", "解压失败: 磁盘空间不足: 更新需要 ",
     [](const std::string& app, testsupport::SmallDisk* disk) {
       // Six new files of 1 MiB that do not compress, over six of 100 KB,
       // with 2 MiB left on the disk.
       std::vector<ZipItem> items;
       for (int i = 0; i < 6; ++i) {
         writeFile(app + base::format("/f%d.bin", i), std::string(100 * 1024, 'o'));
         std::mt19937 random(i);
         std::string data(1024 * 1024, '\0');
         for (char& ch : data) ch = static_cast<char>(random());
         items.push_back({base::format("f%d.bin", i), data});
       }
       testsupport::makeZipWithPython(app + "/update.zip", items);
       EXPECT_EQ(disk->shrinkTo(2 * 1024 * 1024), "");
       return std::function<void()>();
     },
     true},
};

class UnfitUpdateTest : public UpdateFlowTest, public ::testing::WithParamInterface<UnfitUpdate> {
 protected:
  void beforeTheFolder() override {
    if (GetParam().smallDisk) {
      disk.emplace(app, 64 * 1024 * 1024);
      ASSERT_EQ(disk->error(), "");
    }
  }
};

TEST_P(UnfitUpdateTest, StopsNothingAndChangesNothing) {
  const UnfitUpdate& c = GetParam();
  auto cleanUp = c.prepare(app, disk ? &*disk : nullptr);
  auto before = snapshot(app);
  before.erase("updater.log");

  base::Error err = performUpdate(app, "main.exe");
  if (cleanUp) cleanUp();

  ASSERT_TRUE(err);
  EXPECT_EQ(err.message().rfind(c.expectedError, 0), 0u) << err.message();
  EXPECT_EQ(tools.calls(), "");  // neither the application nor adb was asked to stop
  EXPECT_FALSE(started());
  auto after = snapshot(app);
  after.erase("updater.log");
  EXPECT_EQ(after, before);
  // At most the writing's: "extracting", and the bar rising with the bytes.
  int64_t bar = 0;
  for (const auto& [progress, text] : posts()) {
    EXPECT_EQ(text, progress == 0 ? t("updater.extracting") : t("updater.extractProgress", progress));
    EXPECT_TRUE(progress == 0 ? bar == 0 : progress > bar && progress <= kWritingProgressEnd) << progress;
    bar = progress;
  }
  EXPECT_EQ(logMessages().back(), base::format("[UpdateDiag] update_start workDir=%q exeName=%q", app, "main.exe"));
}

INSTANTIATE_TEST_SUITE_P(Cases, UnfitUpdateTest, ::testing::ValuesIn(kUnfitUpdates),
                         [](const auto& info) { return std::string(info.param.what); });

}  // namespace
}  // namespace updater
