#include "updater/update_check.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "base/format.h"
#include "testing/archives.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace fs = std::filesystem;

namespace updater {
namespace {

using testsupport::readFile;
using testsupport::ScratchDir;
using testsupport::snapshot;
using testsupport::writeFile;
using testsupport::ZipItem;

TEST(RoomNeeded, PeakOfTheFilesInPlaceAndInFlight) {
  struct Case {
    const char* what;
    std::vector<FileGrowth> files;
    size_t inFlight;
    uint64_t cluster;
    uint64_t expected;
  };
  const Case cases[] = {
      {"nothing", {}, 1, 4096, 0},
      {"a new file, rounded to clusters", {{10000, 0}}, 1, 4096, 12288},
      {"cluster size unknown", {{10000, 0}}, 1, 0, 10000},
      {"same size: the temporary copy beside the old file", {{4096, 4096}}, 1, 4096, 4096},
      {"growth adds up", {{8192, 0}, {8192, 0}, {8192, 0}}, 1, 4096, 24576},
      {"several in flight at once", {{8192, 8192}, {8192, 8192}, {8192, 8192}}, 2, 4096, 16384},
      {"more in flight than files", {{4096, 0}, {4096, 0}}, 8, 4096, 8192},
      // The first file frees 96 KiB before the second needs its 52 KiB.
      {"a shrinking file makes room for later ones", {{1000, 100000}, {50000, 0}}, 1, 4096, 4096},
      {"shrinking later does not help earlier", {{50000, 0}, {1000, 100000}}, 1, 4096, 57344},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(roomNeeded(c.files, c.inFlight, c.cluster), c.expected) << c.what;
  }
}

class UpdateCheckTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("APPDATA");
    fs::create_directories(app);
  }

  // Stored entries: a byte changed in one gives a CRC-32 mismatch.
  void makeArchive(const std::vector<std::pair<std::string, std::string>>& files) {
    std::vector<ZipItem> items;
    for (const auto& [name, data] : files) items.push_back({name, data, false, false, false});
    testsupport::makeZipWithPython(zip, items);
  }
  void damage(const std::string& name, size_t at = 0) {
    std::string bytes = readFile(zip);
    bytes[testsupport::entryDataOffset(bytes, name) + at] ^= 0x01;
    writeFile(zip, bytes);
  }

  ScratchDir root;
  std::string app = root / "app";
  std::string zip = root / "update.zip";
};

// What extraction leaves out is not read: damage there cannot hurt.
TEST_F(UpdateCheckTest, EntriesExtractionLeavesOutAreNotRead) {
  makeArchive({{"run.bat", "control file"}, {"sub/updater.exe", "skipped"}, {"../outside.txt", "refused"},
               {"a.txt", "written"}});
  for (const char* name : {"run.bat", "sub/updater.exe", "../outside.txt"}) damage(name);
  base::Error err = checkUpdate(zip, app);
  EXPECT_FALSE(err) << err.message();
}

// Entries are read on several threads at once; the one reported is the
// first damaged one in archive order, as extraction would meet it, even
// when a later one is found first.
TEST_F(UpdateCheckTest, FirstDamagedEntryInArchiveOrderIsReported) {
  std::vector<std::pair<std::string, std::string>> files;
  for (int i = 0; i < 20; ++i) files.push_back({base::format("f%02d.txt", i), base::format("file %d", i)});
  files.push_back({"big.bin", std::string(4 * 1024 * 1024, 'b')});
  files.push_back({"small.txt", "damaged too, and quick to read"});
  makeArchive(files);
  damage("big.bin", 4 * 1024 * 1024 - 1);
  damage("small.txt");

  base::Error err = checkUpdate(zip, app);
  EXPECT_EQ(err.message().rfind("解压 big.bin 失败: CRC-32 mismatch: ", 0), 0u) << err.message();
}

TEST_F(UpdateCheckTest, DamagedUpdaterIsReportedAsStagingFails) {
  makeArchive({{"a.txt", "a"}, {"updater.exe", "new updater"}});
  damage("updater.exe");
  base::Error err = checkUpdate(zip, app);
  EXPECT_EQ(err.message().rfind("暂存更新器失败: CRC-32 mismatch: ", 0), 0u) << err.message();
}

// The probe is a file of its own, made and removed: a temporary file left
// by an earlier run stays as it is, and nothing is left behind.
TEST_F(UpdateCheckTest, ProbeTouchesNothingThatExists) {
  writeFile(app + "/a.txt", "old a");
  writeFile(app + "/a.txt.tmp", "left by an earlier run");
  makeArchive({{"a.txt", "new a"}, {"new/b.txt", "in a new folder"}, {"c.txt", "c"}});
  const auto before = snapshot(app);

  base::Error err = checkUpdate(zip, app);
  EXPECT_FALSE(err) << err.message();
  EXPECT_EQ(snapshot(app), before);
}

}  // namespace
}  // namespace updater
