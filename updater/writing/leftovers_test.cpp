#include "updater/writing/leftovers.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <chrono>
#include <memory>

#include "base/format.h"
#include "base/process.h"
#include "testing/child.h"
#include "testing/files.h"
#include "testing/pid_namespace.h"
#include "testing/scratch_dir.h"
#include "testing/spawn.h"
#include "updater/paths.h"
#include "updater/writing/waiting_room.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::writeFile;

// A run killed while its files waited: its rooms in FOLDER stay behind, with
// its journal.
const bool leaveRoomChild = testsupport::childMode("leave-room", [](const std::vector<std::string>& args) {
  auto rooms = WaitingRooms::make(args.at(0));
  if (!rooms.ok()) return 3;
  for (size_t i = 1; i < args.size(); ++i) rooms.value->noteFolderMade(args[i]);
  (void)rooms.value.release();  // as a kill leaves it
  return 0;
});

// An updater at work: its room in FOLDER, while it runs.
const bool holdRoomChild = testsupport::childMode("hold-room", [](const std::vector<std::string>& args) {
  auto rooms = WaitingRooms::make(args.at(0));
  if (!rooms.ok()) return 3;
  std::this_thread::sleep_for(std::chrono::seconds(60));
  return 0;
});

// Whether anything is at `path`, a link that leads nowhere too.
bool present(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// The one room-named entry of `folder`, "" when there is none or more.
std::string onlyRoomIn(const std::string& folder) {
  std::string found;
  for (const auto& e : fs::directory_iterator(folder)) {
    const std::string name = e.path().filename().string();
    if (!roomOwner(name)) continue;
    if (!found.empty()) return "";
    found = name;
  }
  return found;
}

// The application folder and the per-user folder of an update, and a
// process id that no process holds.
class LeftoversTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(app);
    fs::create_directories(user);
    testsupport::SpawnedChild gone(testsupport::childCommand("write", {"", "", "0"}));
    ASSERT_EQ(gone.wait(), 0);
    deadPid = gone.pid();
  }

  // Everything below the scratch root but the two folders swept.
  std::map<std::string, std::string> outside() {
    std::map<std::string, std::string> out;
    for (auto& [rel, data] : snapshot(root.path())) {
      if (rel.rfind("app", 0) == 0 || rel.rfind("user", 0) == 0) continue;
      out[rel] = data;
    }
    return out;
  }

  ScratchDir root;
  std::string app = root / "app";
  std::string user = root / "user";
  int deadPid = 0;
};

// Any program of the user may put a link where the sweep looks: a link
// named like an ended run's room, or a staged updater, in either folder; a
// link inside a real leftover room; a journal whose lines go through a link
// of the folder. The sweep removes such links as links and never reaches
// what they lead to, which keeps every file and folder.
TEST_F(LeftoversTest, LinksAreRemovedNeverFollowed) {
  // A room an ended run really left, with links put into it since, and a
  // journal that names a room and a folder through the link "through".
  testsupport::SpawnedChild maker(testsupport::childCommand("leave-room", {user}));
  ASSERT_EQ(maker.wait(), 0);
  const std::string left = onlyRoomIn(user);
  ASSERT_NE(left, "");
  const std::string room = base::format(".palomir-update-%d", deadPid);
  for (const std::string victim : {"victim-app", "victim-user", "victim-in-room", "elsewhere"}) {
    writeFile(root / (victim + "/a.txt"), "a file of " + victim);
    writeFile(root / (victim + "/sub/b.txt"), "a deeper file of " + victim);
  }
  writeFile(root / "victim.txt", "a single file");
  writeFile(root / (std::string("elsewhere/") + room + "/kept.txt"), "named like a room, behind a link");
  fs::create_directories(root / "elsewhere/empty");
  fs::create_directory_symlink(root / "victim-app", app + "/" + room);
  fs::create_directory_symlink(root / "victim-user", user + "/" + room);
  fs::create_symlink(root / "victim.txt", app + "/" + room + "-2");
  fs::create_symlink(root / "victim.txt", app + base::format("/updater.exe.%d.pending", deadPid));
  fs::create_directory_symlink(root / "elsewhere", app + "/through");
  fs::create_directory_symlink(root / "victim-in-room", user + "/" + left + "/a-folder");
  fs::create_symlink(root / "victim.txt", user + "/" + left + "/a-file");
  writeFile(app + "/" + room + "-3/journal",
            "room " + joinPath(app, "through\\" + room) + "\nfolder " + joinPath(app, "through\\empty") + "\n");
  const auto before = outside();

  removeLeftovers(app, user);

  EXPECT_EQ(outside(), before);
  for (const std::string& gone : {app + "/" + room, user + "/" + room, app + "/" + room + "-2",
                                  app + base::format("/updater.exe.%d.pending", deadPid), user + "/" + left,
                                  app + "/" + room + "-3"}) {
    EXPECT_FALSE(present(gone)) << gone;
  }
  EXPECT_TRUE(fs::is_symlink(app + "/through")) << "the user's own link";
}

// A room belongs to the process that made it, not to its id: once that
// process has ended and a later one holds the id, the room is an ended
// run's. A room whose process still runs is left alone (two application
// folders may share the per-user folder).
TEST_F(LeftoversTest, RoomOfAnIdGivenAgainIsAnEndedRuns) {
  if (!testsupport::inOwnPidNamespace()) return;
  testsupport::SpawnedChild maker(testsupport::childCommand("leave-room", {user}));
  ASSERT_EQ(maker.wait(), 0);
  const std::string ended = onlyRoomIn(user);
  ASSERT_NE(ended, "");
  // Start times count in ticks of 10 ms: a process that followed its
  // predecessor under one id sooner could not be told from it.
  std::this_thread::sleep_for(std::chrono::milliseconds(30));
  testsupport::giveNext(maker.pid());
  testsupport::SpawnedChild later(testsupport::childCommand("sleep"));
  ASSERT_EQ(later.pid(), maker.pid()) << "the id was not given again";
  testsupport::SpawnedChild live(testsupport::childCommand("hold-room", {app}));
  std::string liveRoom;
  for (int i = 0; i < 2000 && (liveRoom = onlyRoomIn(app)).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_NE(liveRoom, "");
  fs::rename(app + "/" + liveRoom, user + "/" + liveRoom);

  removeLeftovers(app, user);

  EXPECT_FALSE(present(user + "/" + ended)) << "the room of the ended run whose id is given again";
  EXPECT_TRUE(present(user + "/" + liveRoom)) << "the room of an updater at work";
}

}  // namespace
}  // namespace updater
