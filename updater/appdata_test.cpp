/*
 * Checks the per-user folder rules against real files in scratch folders, with APPDATA set in the
 * test process itself. The folder test is a sequence whose steps build on the files and
 * environment left by earlier ones, so its order matters, and it ends with the variable unset. The
 * other tests are tables of inputs and expected results.
 */
#include "updater/appdata.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "updater/paths.h"

namespace updater {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

TEST(AppData, BrandFolderNameFromTheTwoTextFiles) {
  struct Case {
    const char* soft;  // nullptr: file missing
    const char* up;
    const char* expected;
  };
  const Case cases[] = {
      {nullptr, nullptr, "Palomir"},
      {" \r\n\t", "\xE3\x80\x80\n", "Palomir"},             // blank, U+3000 included
      {"abc\r\n", nullptr, "Palomir-5ab49371"},               // digest of "abc|"
      {"\xEF\xBB\xBF" "abc", "", "Palomir-77983503"},         // a BOM is no white space
      {"  soft ", "\tup\r\n", "Palomir-2fcd1d33"},            // "soft|up"
  };
  // A new folder per row keeps one row's files from reaching the next.
  for (const auto& c : cases) {
    ScratchDir dir;
    // nullptr leaves the file out, while "" creates an empty one; the digest treats both as blank
    // text.
    if (c.soft) writeFile(dir / "datas/soft.txt", c.soft);
    if (c.up) writeFile(dir / "datas/up.txt", c.up);
    EXPECT_EQ(resolveBrandDirName(dir.path()), c.expected) << (c.soft ? c.soft : "-") << "|" << (c.up ? c.up : "-");
  }
}

TEST(AppData, FolderIsUsedOnlyWhenAMarkerCounts) {
  // app has no datas folder yet, so the brand name stays plain "Palomir" until soft.txt is written
  // below.
  ScratchDir app, appData;
  const std::string brand = appData / "Palomir";
  ::setenv("APPDATA", appData.path().c_str(), 1);

  EXPECT_EQ(resolveAppDataDir(app.path()), "");  // brand folder missing
  writeFile(brand + "/Palomir.db", "");
  writeFile(brand + "/window.cfg", "");
  EXPECT_EQ(resolveAppDataDir(app.path()), "");  // empty files do not count
  std::filesystem::create_directories(brand + "/db");
  EXPECT_EQ(resolveAppDataDir(app.path()), joinPath(appData.path(), "Palomir"));  // an empty folder does

  // A fresh root, so the db folder made above cannot satisfy the check.
  ScratchDir appData2;
  ::setenv("APPDATA", appData2.path().c_str(), 1);
  std::filesystem::create_directories(appData2 / "Palomir/Palomir.db");  // a folder named like the database
  EXPECT_EQ(resolveAppDataDir(app.path()), joinPath(appData2.path(), "Palomir"));
  // The digest-named folder is ready before soft.txt switches the name to it; "abc\r\n" is
  // trimmed, giving the digest of "abc|" as in the table above.
  writeFile(appData2 / "Palomir-5ab49371/window.cfg", "x");
  writeFile(app / "datas/soft.txt", "abc\r\n");
  EXPECT_EQ(resolveAppDataDir(app.path()), joinPath(appData2.path(), "Palomir-5ab49371"));

  ::setenv("APPDATA", "", 1);
  EXPECT_EQ(resolveAppDataDir(app.path()), "");
  ::unsetenv("APPDATA");
  EXPECT_EQ(resolveAppDataDir(app.path()), "");
}

TEST(AppData, PerUserSet) {
  struct Case {
    const char* name;
    bool isDir;
    bool expected;
  };
  // Folder prefixes match at the start and file names only whole, so "logs/cloud.log" and
  // "x/window.cfg" fail; "db" counts as a folder but not as a file.
  const Case cases[] = {
      {"db/palomir.db", false, true},   {"DB\\data.db", false, true},      {"cache/a/b.bin", false, true},
      {"plugin_cache/x", false, true},  {"Window.CFG", false, true},       {"palomir.log", false, true},
      {"cloud.log", false, true},       {"PalomirRestore.db", false, true}, {"logs/cloud.log", false, false},
      {"db", false, false},             {"dbx/file", false, false},        {"x/window.cfg", false, false},
      {"cache", true, true},            {"cache/", true, true},            {"DB", true, true},
      {"plugin_cache\\sub\\", true, true}, {"window.cfg", true, false},    {"dbx", true, false},
      {"main.exe", false, false},
  };
  for (const auto& c : cases) EXPECT_EQ(isAppDataSyncable(c.name, c.isDir), c.expected) << c.name << " " << c.isDir;
}

TEST(AppData, KeptFilesStayWhenPresent) {
  ScratchDir dir;
  writeFile(dir / "db/palomir.db", "user database");
  writeFile(dir / "db/other.db", "old other");
  writeFile(dir / "Window.CFG", "user window");
  // other.db is present yet not kept, and PalomirRestore.db is listed yet absent: both conditions
  // are needed.
  const std::pair<const char*, bool> cases[] = {
      {"db\\palomir.db", true},       // kept in any folder of the set
      {"db\\other.db", false},        // replaced
      {"Window.CFG", true},            // compared lower-cased
      {"PalomirRestore.db", false},    // kept, but absent: written
      {"cloud.log", false},
  };
  for (const auto& [name, kept] : cases) EXPECT_EQ(keepsUserCopy(dir.path() + "\\" + name), kept) << name;
}

}  // namespace
}  // namespace updater
