// The plan of an update (which entries are written, where, and which fail
// it before anything is written), shown through the whole writing.
#include "updater/writing/plan.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "base/format.h"
#include "testing/archives.h"
#include "testing/extract_update.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "testing/writing_fixture.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::extractUpdate;
using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::writeFile;
using testsupport::ZipItem;

class PlanTest : public testsupport::WritingTest {};

TEST_F(PlanTest, NothingIsWrittenOutsideTheFolder) {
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
TEST_F(PlanTest, FileEntryNamingTheFolderItselfIsRefused) {
  writeFile(root / "app.tmp", "someone else's file");
  testsupport::makeZipWithPython(zip, {{"x/..", "payload"}, {".", "payload"}, {"inside.txt", "in"}});

  auto result = extractUpdate(zip, app);
  EXPECT_TRUE(result.ok()) << result.err.message();
  EXPECT_EQ(readFile(root / "app.tmp"), "someone else's file");
  EXPECT_TRUE(fs::is_directory(app));
  EXPECT_EQ(readFile(app + "/inside.txt"), "in");
}

// Names that cannot name a plain file of the folder on Windows fail the
// update before anything is written.
TEST_F(PlanTest, NamesOfNoPlainFileFailBeforeAnythingIsWritten) {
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

TEST_F(PlanTest, ArchivesThatCannotBeUsed) {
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

// Folders as .NET Framework and Windows PowerShell write them: "name\\",
// zero length, no attributes. They are made as folders (also in the
// per-user folder), count for nothing, and the files inside them land there.
TEST_F(PlanTest, BackslashFolderEntriesAreFolders) {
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

}  // namespace
}  // namespace updater
