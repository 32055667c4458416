#include "updater/appdata.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstring>
#include <filesystem>

#include "testing/files.h"
#include "testing/scratch_dir.h"
#include "updater/paths.h"

namespace updater {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::writeFile;

// The content of one entry, served from memory.
class MemoryStream : public ziparchive::EntryStream {
 public:
  explicit MemoryStream(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> read(char* buf, size_t size) override {
    size_t n = std::min(size, data_.size() - pos_);
    std::memcpy(buf, data_.data() + pos_, n);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string data_;
  size_t pos_ = 0;
};

// Gives some bytes, then a read error (a CRC mismatch, say).
class FailingStream : public ziparchive::EntryStream {
 public:
  base::Result<size_t> read(char* buf, size_t size) override {
    if (done_) return {0, base::Error::New("crc32 mismatch")};
    done_ = true;
    size_t n = std::min<size_t>(size, 4);
    std::memcpy(buf, "part", n);
    return {n, {}};
  }

 private:
  bool done_ = false;
};

EntryOpener entryOf(const std::string& data) {
  return [data] { return base::Result<std::unique_ptr<ziparchive::EntryStream>>{std::make_unique<MemoryStream>(data), {}}; };
}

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
  for (const auto& c : cases) {
    ScratchDir dir;
    if (c.soft) writeFile(dir / "datas/soft.txt", c.soft);
    if (c.up) writeFile(dir / "datas/up.txt", c.up);
    EXPECT_EQ(resolveBrandDirName(dir.path()), c.expected) << (c.soft ? c.soft : "-") << "|" << (c.up ? c.up : "-");
  }
}

TEST(AppData, FolderIsUsedOnlyWhenAMarkerCounts) {
  ScratchDir app, appData;
  const std::string brand = appData / "Palomir";
  ::setenv("APPDATA", appData.path().c_str(), 1);

  EXPECT_EQ(resolveAppDataDir(app.path()), "");  // brand folder missing
  writeFile(brand + "/Palomir.db", "");
  writeFile(brand + "/window.cfg", "");
  EXPECT_EQ(resolveAppDataDir(app.path()), "");  // empty files do not count
  std::filesystem::create_directories(brand + "/db");
  EXPECT_EQ(resolveAppDataDir(app.path()), joinPath(appData.path(), "Palomir"));  // an empty folder does

  ScratchDir appData2;
  ::setenv("APPDATA", appData2.path().c_str(), 1);
  std::filesystem::create_directories(appData2 / "Palomir/Palomir.db");  // a folder named like the database
  EXPECT_EQ(resolveAppDataDir(app.path()), joinPath(appData2.path(), "Palomir"));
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

TEST(AppData, KeptFilesStayOthersAreReplacedThroughATemporaryFile) {
  ScratchDir dir;
  writeFile(dir / "db/palomir.db", "user database");
  writeFile(dir / "db/other.db", "old other");
  writeFile(dir / "db/other.db.tmp", "leftover from an earlier run, longer than the new content");
  writeFile(dir / "Window.CFG", "user window");

  extractToAppData(entryOf("new database"), dir.path() + "\\db\\palomir.db");
  extractToAppData(entryOf("new other"), dir.path() + "\\db\\other.db");
  extractToAppData(entryOf("new window"), dir.path() + "\\Window.CFG");  // kept: compared lower-cased
  extractToAppData(entryOf("new restore"), dir.path() + "\\PalomirRestore.db");  // absent: written

  EXPECT_EQ(readFile(dir / "db/palomir.db"), "user database");
  EXPECT_EQ(readFile(dir / "db/other.db"), "new other");
  EXPECT_FALSE(testsupport::exists(dir / "db/other.db.tmp"));
  EXPECT_EQ(readFile(dir / "PalomirRestore.db"), "new restore");
  EXPECT_EQ(readFile(dir / "Window.CFG"), "user window");

  // An entry that fails half-way leaves the earlier content and no
  // temporary file.
  EntryOpener failing = [] {
    return base::Result<std::unique_ptr<ziparchive::EntryStream>>{std::make_unique<FailingStream>(), {}};
  };
  extractToAppData(failing, dir.path() + "\\db\\other.db");
  EXPECT_EQ(readFile(dir / "db/other.db"), "new other");
  EXPECT_FALSE(testsupport::exists(dir / "db/other.db.tmp"));
}

}  // namespace
}  // namespace updater
