// The whole updater run (command line, log, headless window, the real update
// procedure) against faults on the way: a disk that fills up while the
// application is down, an entry damaged half-way, an archive cut off at every tenth
// of its length, a read-only target. A damaged archive changes nothing; after
// every run each file of the folder holds either its complete old or its
// complete new content, no waiting file or staged updater is left behind,
// and nothing was written beside the application folder and the per-user
// folder.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <map>
#include <optional>
#include <random>
#include <regex>
#include <set>
#include <thread>

#include "base/files.h"
#include "base/folder_lock.h"
#include "base/format.h"
#include "base/process.h"
#include "testing/archives.h"
#include "testing/fake_tools.h"
#include "testing/files.h"
#include "testing/locations.h"
#include "testing/scratch_dir.h"
#include "testing/spawn.h"
#include "updater/lang.h"
#include "updater/md5.h"
#include "updater/run.h"
#include "updater/timing.h"
#include "updater/ui_headless.h"
#include "updater/update.h"
#include "updater/writing/room_layout.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::writeFile;
using testsupport::ZipItem;

// Text that deflates to almost nothing but differs per file and version.
std::string content(const std::string& name, const std::string& version, size_t size) {
  std::string line = version + " content of " + name + "\n";
  std::string out;
  out.reserve(size + line.size());
  while (out.size() < size) out += line;
  out.resize(size);
  return out;
}

class UpdaterFaultTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = procedureTiming();
    procedureTiming() = ProcedureTiming{};
    for (auto* d : {&procedureTiming().afterKillByName, &procedureTiming().afterKillAdb,
                    &procedureTiming().beforeLaunch, &procedureTiming().afterComplete,
                    &procedureTiming().lockedRetryPause}) {
      *d = std::chrono::milliseconds(0);
    }
    headless::reset();
    ::setenv("LC_ALL", "en_US.UTF-8", 1);
    // The per-user folder is in use (it holds the user's database), so
    // per-user entries are copied there too.
    ::setenv("APPDATA", appData.c_str(), 1);
    writeFile(appData + "/Palomir/Palomir.db", "user database");
    writeFile(root / "neighbour.txt", "a file beside the application folder");
    tools.setExit("taskkill", 128);
    fs::create_directories(app);
  }
  void TearDown() override {
    disk.reset();
    ::unsetenv("APPDATA");
    ::unsetenv("LC_ALL");
    headless::reset();
    activeMessages.clear();
    procedureTiming() = saved_;
  }

  // Writes the old version of the folder: `names` each with their old
  // content, the application and the current updater.
  void writeOldFolder(const std::map<std::string, std::string>& files) {
    for (const auto& [name, data] : files) writeFile(app + "/" + name, data);
    writeFile(app + "/main.exe", "#!/bin/sh\nexit 0\n");
    fs::permissions(app + "/main.exe", fs::perms::owner_all, fs::perm_options::add);
    writeFile(app + "/updater.exe", "old updater");
  }

  // Makes the archive away from the folder (the tool needs room for its
  // listing) and puts it in place as update.zip.
  void placeArchive(const std::vector<ZipItem>& items) {
    testsupport::makeZipWithPython(work / "update.zip", items);
    fs::copy_file(work / "update.zip", app + "/update.zip", fs::copy_options::overwrite_existing);
  }

  int runUpdate() {
    RunHooks hooks;
    hooks.update = performUpdate;
    hooks.pause = [](std::chrono::milliseconds) {};
    return runUpdater({"--update", app, "main.exe"}, hooks);
  }

  // Everything below the scratch root except the two folders the updater
  // may write to.
  std::map<std::string, std::string> outside() {
    std::map<std::string, std::string> out;
    for (auto& [rel, data] : snapshot(root.path())) {
      if (rel == "app" || rel.rfind("app/", 0) == 0 || rel == "appdata" || rel.rfind("appdata/", 0) == 0) continue;
      out[rel] = data;
    }
    return out;
  }

  std::vector<std::string> logMessages() {
    std::vector<std::string> out;
    std::string text = readFile(app + "/updater.log");
    for (size_t pos = 0; pos < text.size();) {
      size_t end = text.find('\n', pos);
      std::string line = text.substr(pos, end - pos);
      out.push_back(line.size() > 22 ? line.substr(22) : line);
      pos = end == std::string::npos ? text.size() : end + 1;
    }
    return out;
  }

  // What an interrupted write left: waiting rooms and what is in them,
  // temporary files, staged updaters; in the per-user folder as "appdata/...".
  std::vector<std::string> leftovers() {
    std::vector<std::string> out;
    for (const auto& [folder, prefix] : {std::pair<std::string, std::string>{app, ""}, {appData, "appdata/"}}) {
      for (auto& [rel, data] : snapshot(folder)) {
        (void)data;
        bool tmp = rel.size() > 4 && rel.compare(rel.size() - 4, 4, ".tmp") == 0;
        if (tmp || rel.find(".pending") != std::string::npos || rel.find(".palomir-update-") != std::string::npos) {
          out.push_back(prefix + rel);
        }
      }
    }
    return out;
  }

  // Whether the file's digest is the old or the new one ("old", "new",
  // "missing" or "neither").
  std::string versionOf(const std::string& name, const std::string& oldData, const std::string& newData) {
    if (!testsupport::exists(app + "/" + name)) return "missing";
    std::string digest = md5Bytes(readFile(app + "/" + name));
    if (digest == md5Bytes(oldData)) return "old";
    if (digest == md5Bytes(newData)) return "new";
    return "neither";
  }

  ProcedureTiming saved_;
  ScratchDir root;
  ScratchDir work;  // archives, outside the watched tree (as are the fake tools)
  std::string app = root / "app";
  std::string appData = root / "appdata";
  testsupport::FakeTools tools;
  std::optional<testsupport::SmallDisk> disk;  // over the application folder, in some tests
};

// The disk has room for the update while it is staged, and then something
// else takes all of it while the application is being stopped: what is left
// to do then are moves, which need no room, so the update completes.
TEST_F(UpdaterFaultTest, DiskFullWhileTheApplicationIsDown) {
  disk.emplace(app, 64 * 1024 * 1024);
  ASSERT_EQ(disk->error(), "");

  // 0.9 MB of old files; the new ones are 400 KB each.
  std::map<std::string, std::string> oldFiles, newFiles;
  std::vector<ZipItem> items = {{"updater.exe", "new updater"}, {"cloud.log", "shipped log"}};
  for (int i = 0; i < 6; ++i) {
    std::string name = base::format("f%d.bin", i);
    oldFiles[name] = content(name, "old", 150 * 1024);
    newFiles[name] = content(name, "new", 400 * 1024);
    items.push_back({name, newFiles[name]});
  }
  writeOldFolder(oldFiles);
  placeArchive(items);
  // Room for every new file at once and the margin, until the rest of it
  // goes to someone else once the first taskkill has started.
  ASSERT_EQ(disk->shrinkTo(4 * 1024 * 1024), "");
  tools.setSleep("taskkill", std::chrono::milliseconds(1000));
  std::thread filler([&] {
    for (int i = 0; i < 3000 && tools.calls().find("taskkill") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // All but a little room for the log.
    const uint64_t free = base::diskSpace(app).value.available;
    writeFile(app + "/someone-else.bin", std::string(free - 64 * 1024, 'x'));
    EXPECT_LT(base::diskSpace(app).value.available, 128u * 1024) << "the disk did not fill up";
  });
  auto before = outside();

  EXPECT_EQ(runUpdate(), kExitCompleted);
  filler.join();

  for (const auto& [name, data] : oldFiles) EXPECT_EQ(versionOf(name, data, newFiles[name]), "new") << name;
  // Only the staged updater, which now belongs to the (recording) helper.
  EXPECT_EQ(leftovers().size(), 1u);
  EXPECT_EQ(readFile(app + "/updater.exe"), "old updater");
  EXPECT_EQ(readFile(appData + "/Palomir/cloud.log"), "shipped log");
  EXPECT_EQ(logMessages().back(), "更新完成");
  EXPECT_EQ(outside(), before);
}

// Found by the check before anything is stopped: the folder stays as it was.
TEST_F(UpdaterFaultTest, EntryDamagedHalfWayChangesNothing) {
  struct Case {
    const char* what;
    bool deflate;
  };
  for (const Case& c : {Case{"stored, a data byte changed", false}, Case{"deflated, the stream broken", true}}) {
    SCOPED_TRACE(c.what);
    fs::remove_all(app);
    headless::reset();
    std::map<std::string, std::string> oldFiles, newFiles;
    std::vector<ZipItem> items = {{"updater.exe", "new updater"}};
    for (int i = 0; i < 10; ++i) {
      std::string name = base::format("e%d.txt", i);
      oldFiles[name] = content(name, "old", 3000);
      newFiles[name] = content(name, "new", 3000);
      // The damaged entry's data is random-looking, so that a changed byte
      // in a deflated stream cannot go unnoticed by the decoder.
      if (i == 5) {
        std::mt19937 gen(5);
        newFiles[name] = "";
        for (int k = 0; k < 3000; ++k) newFiles[name] += static_cast<char>(gen() & 0xff);
      }
      items.push_back({name, newFiles[name], false, false, c.deflate});
    }
    writeOldFolder(oldFiles);
    testsupport::makeZipWithPython(work / "update.zip", items);
    std::string zip = readFile(work / "update.zip");
    size_t at = zip.find("e5.txt");  // the local header's name; the data follows it
    ASSERT_NE(at, std::string::npos);
    zip[at + 6 + 1500] = static_cast<char>(zip[at + 6 + 1500] ^ 0x55);
    writeFile(app + "/update.zip", zip);
    auto before = outside();

    EXPECT_EQ(runUpdate(), kExitFailed);

    for (int i = 0; i < 10; ++i) {
      std::string name = base::format("e%d.txt", i);
      EXPECT_EQ(versionOf(name, oldFiles[name], newFiles[name]), "old") << name;
    }
    EXPECT_EQ(tools.calls(), "");  // nothing was asked to stop
    EXPECT_EQ(leftovers(), std::vector<std::string>{});
    std::string last = logMessages().back();
    EXPECT_EQ(last.rfind("更新失败: 解压失败: 解压 e5.txt 失败: ", 0), 0u) << last;
    EXPECT_EQ(outside(), before);
  }
}

TEST_F(UpdaterFaultTest, ArchiveTruncatedAtEveryTenth) {
  std::map<std::string, std::string> oldFiles, newFiles;
  std::vector<ZipItem> items = {{"updater.exe", "new updater", false, false, false}};
  for (int i = 0; i < 8; ++i) {
    std::string name = base::format("dir%d/t%d.dat", i % 2, i);
    oldFiles[name] = content(name, "old", 2000 + 500 * i);
    newFiles[name] = content(name, "new", 2000 + 500 * i);
    items.push_back({name, newFiles[name], false, false, i % 2 == 0});
  }
  testsupport::makeZipWithPython(work / "update.zip", items);
  const std::string zip = readFile(work / "update.zip");

  for (int tenth = 0; tenth <= 10; ++tenth) {
    SCOPED_TRACE(base::format("%d0 %% of the archive", tenth));
    fs::remove_all(app);
    headless::reset();
    writeOldFolder(oldFiles);
    writeFile(app + "/update.zip", zip.substr(0, zip.size() * tenth / 10));
    auto before = outside();

    int code = runUpdate();

    bool whole = tenth == 10;
    EXPECT_EQ(code, whole ? kExitCompleted : kExitFailed);
    for (const auto& [name, data] : oldFiles) EXPECT_EQ(versionOf(name, data, newFiles[name]), whole ? "new" : "old") << name;
    EXPECT_EQ(readFile(app + "/updater.exe"), "old updater");
    if (whole) {
      // The staged updater now belongs to the (recording) helper.
      EXPECT_EQ(leftovers().size(), 1u);
      EXPECT_EQ(logMessages().back(), "更新完成");
    } else {
      EXPECT_EQ(leftovers(), std::vector<std::string>{});
      std::string last = logMessages().back();
      EXPECT_EQ(last.rfind("更新失败: 解压失败: 打开 zip 失败: ", 0), 0u) << last;
    }
    EXPECT_EQ(outside(), before);
  }
}

// The folder of the tests below: 300 files in their old version, the
// archive of their new one with a new updater and per-user files.
class UpdaterRunsTest : public UpdaterFaultTest {
 protected:
  void SetUp() override {
    UpdaterFaultTest::SetUp();
    std::vector<ZipItem> items = {{"updater.exe", "new updater"}, {"cloud.log", "shipped log"},
                                  {"db/new.db", "shipped database"}};
    for (int i = 0; i < 300; ++i) {
      std::string name = base::format("lib/f%03d.dat", i);
      oldFiles[name] = content(name, "old", 20000 + 37 * i);
      newFiles[name] = content(name, "new", 20000 + 37 * i);
      items.push_back({name, newFiles[name]});
    }
    testsupport::makeZipWithPython(work / "update.zip", items);
  }

  void freshFolder() {
    fs::remove_all(app);
    fs::remove_all(appData + "/Palomir/db");
    fs::remove(appData + "/Palomir/cloud.log");
    writeOldFolder(oldFiles);
    fs::copy_file(work / "update.zip", app + "/update.zip");
  }

  // Every file new, the per-user copies made, and nothing of the update's
  // own left in either folder but the staged updater of the run that
  // completed (the recording helper's now).
  void expectUpdated(const std::string& pendingOf) {
    for (const auto& [name, data] : oldFiles) EXPECT_EQ(versionOf(name, data, newFiles[name]), "new") << name;
    EXPECT_EQ(leftovers(), std::vector<std::string>{pendingOf});
    EXPECT_EQ(readFile(appData + "/Palomir/cloud.log"), "shipped log");
    EXPECT_EQ(readFile(appData + "/Palomir/db/new.db"), "shipped database");
  }

  // The native build's updater program: a whole run as the program makes
  // it, its pauses included.
  std::vector<std::string> updaterCommand() {
    return {testsupport::buildPath("updater/updater"), "--update", app, "main.exe"};
  }

  std::map<std::string, std::string> oldFiles, newFiles;
};

// An updater ended from outside at any moment (the user, a shutdown, a
// crash), then a new run: every file as the archive holds it, and nothing
// of the killed run's left anywhere. The moments: while it stages, while it stops the
// application, while it moves (one file held, so that it waits in the rounds
// of retries), after it started the application; and spread over a run.
TEST_F(UpdaterRunsTest, KilledAtAnyMomentThenRepaired) {
  const std::string held = app + "/lib/f150.dat";
  auto hasWaitingFile = [&] {
    auto names = base::listDirectory(app);
    for (const std::string& name : names.value) {
      if (name.rfind(".palomir-update-", 0) != 0) continue;
      auto waiting = base::listDirectory(app + "/" + name + "/" + kWaitingFilesFolder);
      if (waiting.ok() && !waiting.value.empty()) return true;
    }
    return false;
  };
  auto logged = [&](const char* word) {
    const std::string log = app + "/updater.log";
    return testsupport::exists(log) && readFile(log).find(word) != std::string::npos;
  };
  size_t callsBefore = 0;  // the tools' calls of earlier runs
  struct Moment {
    std::string what;
    std::function<bool()> reached;
    bool holdOne = false;
  };
  std::vector<Moment> moments = {
      {"staging", hasWaitingFile},
      {"stopping the application", [&] { return tools.calls().find("taskkill", callsBefore) != std::string::npos; }},
      {"moving", [&] { return readFile(app + "/lib/f299.dat") == newFiles["lib/f299.dat"]; }, true},
      {"after the start", [&] { return logged("launch_success"); }},
  };
  for (int ms : {20, 150, 400, 800, 1300, 2000}) {
    auto since = std::make_shared<std::chrono::steady_clock::time_point>();
    moments.push_back({base::format("after %d ms", ms), [since, ms] {
                         auto now = std::chrono::steady_clock::now();
                         if (*since == std::chrono::steady_clock::time_point()) *since = now;
                         return now - *since >= std::chrono::milliseconds(ms);
                       }});
  }
  tools.setSleep("taskkill", std::chrono::milliseconds(300));
  int inStaging = 0, afterTheStop = 0;
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.what);
    freshFolder();
    callsBefore = tools.calls().size();
    if (m.holdOne) {
      ASSERT_EQ(testsupport::setImmutable(held, true), "");
    }
    {
      testsupport::SpawnedChild updater(updaterCommand());
      ASSERT_GT(updater.pid(), 0);
      bool reached = false;
      for (int i = 0; i < 30000 && !(reached = m.reached()) && !updater.ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      updater.kill();
      EXPECT_TRUE(reached) << "the run ended before the moment";
      (logged("processes_killed") ? afterTheStop : inStaging) += 1;
    }
    if (m.holdOne) {
      ASSERT_EQ(testsupport::setImmutable(held, false), "");
    }
    // Killed after it started the helper, the run leaves the folder to the
    // helper until it ends; a run started meanwhile would end at once.
    bool free = false;
    for (int i = 0; i < 1000 && !(free = base::tryLockFolder(app, kFolderLockName).value != nullptr); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(free) << "the helper of the killed run still holds the folder";
    headless::reset();

    EXPECT_EQ(runUpdate(), kExitCompleted) << logMessages().back();
    expectUpdated(base::format("updater.exe.%d.pending", base::currentProcessId()));
  }
  std::fprintf(stderr, "killed %d times while staging, %d times after the application was stopped\n", inStaging,
               afterTheStop);
}

// Two updaters started on one folder at once (a double click, an
// application that asks twice): one updates, the other ends at once and
// says why; nothing of either is left half-done.
TEST_F(UpdaterRunsTest, TwoUpdatersOnOneFolder) {
  freshFolder();
  tools.setSleep("taskkill", std::chrono::milliseconds(300));
  int codes[2] = {-1, -1};
  pid_t pids[2] = {0, 0};
  {
    testsupport::SpawnedChild first(updaterCommand());
    testsupport::SpawnedChild second(updaterCommand());
    pids[0] = first.pid();
    pids[1] = second.pid();
    codes[0] = first.wait();
    codes[1] = second.wait();
  }
  const int winner = codes[0] == kExitCompleted ? 0 : 1;
  EXPECT_EQ(codes[winner], kExitCompleted);
  EXPECT_EQ(codes[1 - winner], kExitFailed);
  auto messages = logMessages();
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "更新完成"), 1);
  EXPECT_EQ(std::count(messages.begin(), messages.end(), "更新失败: 另一个更新器正在更新此文件夹"), 1);
  expectUpdated(base::format("updater.exe.%d.pending", pids[winner]));
}

TEST_F(UpdaterFaultTest, ReadOnlyTargetIsReplaced) {
  writeOldFolder({{"config/readonly.ini", "old settings"}, {"plain.txt", "old plain"}});
  fs::permissions(app + "/config/readonly.ini", fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                  fs::perm_options::replace);
  placeArchive({{"config/readonly.ini", "new settings"}, {"plain.txt", "new plain"}});
  auto before = outside();

  EXPECT_EQ(runUpdate(), kExitCompleted);

  EXPECT_EQ(readFile(app + "/config/readonly.ini"), "new settings");
  EXPECT_EQ(readFile(app + "/plain.txt"), "new plain");
  EXPECT_EQ(leftovers(), std::vector<std::string>{});
  EXPECT_EQ(logMessages().back(), "更新完成");
  EXPECT_EQ(outside(), before);
}

// A fault on the main thread while the update task is busy writing the log
// and posting progress: the process ends at once with exit code 2, without
// static teardown (which would run under the live task), and the log ends
// with a complete line.
TEST(UpdaterMainThreadFault, EndsTheProcessAtOnceWithExitCodeTwo) {
  ScratchDir dir;
  base::ProcessOptions options;
  options.argv = {testsupport::buildPath("tests/faults/updater_main_thread_fault"), dir.path()};
  options.timeLimit = std::chrono::seconds(120);
  auto run = base::runProcess(options);
  EXPECT_FALSE(run.value.timedOut);
  EXPECT_EQ(run.value.exitCode, kExitFault);
  EXPECT_FALSE(testsupport::exists(dir / "static_teardown.txt"));

  const std::string log = readFile(dir / "updater.log");
  ASSERT_FALSE(log.empty());
  EXPECT_EQ(log.back(), '\n');
  const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*))");
  int taskLines = 0;
  bool panic = false;
  for (size_t pos = 0; pos < log.size();) {
    size_t end = log.find('\n', pos);
    std::smatch m;
    const std::string text = log.substr(pos, end - pos);
    ASSERT_TRUE(std::regex_match(text, m, line)) << text;
    if (m[1] == "PANIC: injected fault on the main thread") panic = true;
    if (!panic && m[1].str().rfind("task line ", 0) == 0) ++taskLines;
    pos = end + 1;
  }
  EXPECT_TRUE(panic);
  EXPECT_GE(taskLines, 300);  // the task was busy when the fault came
}

}  // namespace
}  // namespace updater
