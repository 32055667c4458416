#include "base/held_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>

#include "base/files.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

class HeldFolderTest : public ::testing::Test {
 protected:
  // Paths as the updater forms them: with backslashes.
  std::string path(const std::string& name) const { return full_ + "\\" + name; }

  static void writeFile(const std::string& p, const std::string& content) {
    auto w = createFile(p);
    ASSERT_TRUE(w.ok()) << w.err.message();
    ASSERT_TRUE(w.value->write(content.data(), content.size()).ok());
    ASSERT_TRUE(w.value->close().ok());
  }

  std::unique_ptr<HeldFolder> held() {
    auto folder = HeldFolder::open(full_);
    EXPECT_TRUE(folder.ok()) << folder.err.message();
    return std::move(folder.value);
  }

  testsupport::ScratchDir dir_;
  std::string full_ = fullPath(dir_.path()).value;
};

// What the program makes for itself in a held folder is new: a folder or a
// file of a name that is taken is an error, and what has the name stays.
// What it removes goes as what it is: a tree whole, an empty folder only
// when empty, a file, but a folder never as a file.
TEST_F(HeldFolderTest, MakesOnlyWhatIsNewAndRemovesWhatItNames) {
  auto folder = held();
  ASSERT_TRUE(folder);
  writeFile(path("taken"), "someone's");

  auto room = folder->makeFolder("room");
  ASSERT_TRUE(room.ok()) << room.err.message();
  EXPECT_EQ(room.value->path(), path("room"));
  EXPECT_TRUE(isAlreadyExistsError(folder->makeFolder("room").err));
  EXPECT_TRUE(isAlreadyExistsError(folder->makeFolder("taken").err));
  auto journal = room.value->createAppendFile("journal");
  ASSERT_TRUE(journal.ok()) << journal.err.message();
  ASSERT_TRUE(journal.value->write("one\n").ok());
  journal.value.reset();
  EXPECT_TRUE(isAlreadyExistsError(room.value->createAppendFile("journal").err));
  EXPECT_TRUE(isAlreadyExistsError(folder->createAppendFile("taken").err));
  EXPECT_EQ(readWholeFile(path("taken")).value, "someone's");
  EXPECT_EQ(room.value->readFile("journal").value, "one\n");
  EXPECT_FALSE(room.value->readFile("missing").ok());
  EXPECT_FALSE(folder->openFolder("taken").ok());
  EXPECT_FALSE(folder->makeFolder("a\\b").ok());
  EXPECT_FALSE(folder->openFolder("..").ok());

  ASSERT_TRUE(createDirectories(path("tree\\sub\\deeper")).ok());
  writeFile(path("tree\\a.txt"), "a");
  writeFile(path("tree\\sub\\deeper\\b.txt"), "b");
  ASSERT_TRUE(createDirectories(path("empty")).ok());
  EXPECT_FALSE(folder->removeEmptyFolder("tree").ok());
  EXPECT_FALSE(folder->removeFileOrLink("tree").ok());
  EXPECT_TRUE(pathExists(path("tree\\a.txt")));
  Error emptied = folder->removeEmptyFolder("empty");
  EXPECT_TRUE(emptied.ok()) << emptied.message();
  EXPECT_TRUE(folder->removeTree("tree").ok());
  EXPECT_FALSE(pathExists(path("tree")));
  EXPECT_FALSE(folder->removeTree("tree").ok());
  EXPECT_TRUE(folder->removeFileOrLink("taken").ok());

  ASSERT_TRUE(createDirectories(path("room\\files")).ok());
  writeFile(path("room\\files\\x.bin"), "waiting");
  EXPECT_TRUE(room.value->flushVolume().ok());
  EXPECT_TRUE(room.value->removeWhole().ok());
  auto left = folder->list();
  ASSERT_TRUE(left.ok()) << left.err.message();
  EXPECT_TRUE(left.value.empty());
}

// The volume's flush makes a file of its own (on Windows): a name that is
// taken already, by the user's file or one of the archive's, is passed over
// and keeps what it holds.
TEST_F(HeldFolderTest, FlushTakesNoNameThatIsTaken) {
  writeFile(path(".volume-flush"), "the archive's");
  auto folder = held();
  ASSERT_TRUE(folder);
  EXPECT_TRUE(folder->flushVolume().ok());
  EXPECT_EQ(readWholeFile(path(".volume-flush")).value, "the archive's");
  auto left = folder->list();
  ASSERT_TRUE(left.ok());
  EXPECT_EQ(left.value.size(), 1u);
}

}  // namespace
}  // namespace base
