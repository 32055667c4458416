// Links met in a held folder, with real symbolic links (Wine cannot make
// them, and shows a Unix one to a file as the file itself).
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/held_folder.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace fs = std::filesystem;

namespace base {
namespace {

using testsupport::readFile;
using testsupport::snapshot;
using testsupport::writeFile;

bool present(const std::string& path) {
  std::error_code ec;
  return fs::symlink_status(path, ec).type() != fs::file_type::not_found;
}

// A link wherever the program works in a held folder: it is never opened
// through, never entered, and what it leads to is never removed or
// written; a link that is to go goes itself.
TEST(HeldFolderLinks, AreTheLinksThemselves) {
  testsupport::ScratchDir root;
  const std::string held = root / "held";
  writeFile(root / "target/a.txt", "a file behind a link");
  writeFile(root / "target/sub/b.txt", "a deeper one");
  writeFile(root / "target.txt", "a single file");
  fs::create_directories(root / "target-empty");
  fs::create_directories(held + "/tree/inner");
  const std::pair<const char*, std::string> links[] = {
      {"to-folder", root / "target"},         {"to-file", root / "target.txt"},
      {"to-empty", root / "target-empty"},    {"journal", root / "target.txt"},
      {"tree/inner/to-folder", root / "target"}, {"dangling", root / "nothing"},
  };
  for (const auto& [name, target] : links) fs::create_symlink(target, held + "/" + name);
  const auto before = snapshot(root / "target");
  auto folder = HeldFolder::open(held);
  ASSERT_TRUE(folder.ok()) << folder.err.message();

  auto listed = folder.value->list();
  ASSERT_TRUE(listed.ok());
  std::map<std::string, bool> linkOf;
  for (const StampedEntry& e : listed.value) linkOf[e.name] = e.isLink;
  EXPECT_TRUE(linkOf["to-folder"] && linkOf["to-file"] && linkOf["dangling"] && !linkOf["tree"]);
  EXPECT_FALSE(folder.value->openFolder("to-folder").ok());
  EXPECT_FALSE(folder.value->readFile("journal").ok());
  EXPECT_FALSE(folder.value->createAppendFile("journal").ok());
  EXPECT_FALSE(folder.value->createAppendFile("dangling").ok());
  EXPECT_FALSE(present(root / "nothing"));
  EXPECT_FALSE(folder.value->removeEmptyFolder("to-empty").ok());
  EXPECT_TRUE(fs::is_directory(root / "target-empty"));

  EXPECT_TRUE(folder.value->removeTree("to-folder").ok());
  EXPECT_TRUE(folder.value->removeFileOrLink("to-file").ok());
  EXPECT_TRUE(folder.value->removeTree("tree").ok());
  EXPECT_TRUE(folder.value->removeFileOrLink("dangling").ok());
  for (const char* gone : {"to-folder", "to-file", "tree", "dangling"}) {
    EXPECT_FALSE(present(held + "/" + gone)) << gone;
  }
  EXPECT_EQ(snapshot(root / "target"), before);
  EXPECT_EQ(readFile(root / "target.txt"), "a single file");
}

}  // namespace
}  // namespace base
