#include "base/append_file.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using testsupport::readFile;

class AppendFileTest : public ::testing::Test {
 protected:
  std::string path(const std::string& name) const { return dir_ / name; }
  testsupport::ScratchDir dir_;
};

TEST_F(AppendFileTest, CreatesAppendsAndNeverTruncates) {
  const std::string p = path("a.log");
  testsupport::writeFile(p, "old line\n");
  auto opened = base::AppendFile::open(p);
  ASSERT_TRUE(opened.ok()) << opened.err.message();
  auto& f = opened.value;
  EXPECT_TRUE(f->write("one\n").ok());
  EXPECT_TRUE(f->write("two\n").ok());
  EXPECT_TRUE(f->flush().ok());
  auto sz = f->size();
  ASSERT_TRUE(sz.ok());
  EXPECT_EQ(sz.value, 17u);
  EXPECT_EQ(readFile(p), "old line\none\ntwo\n");

  const std::string fresh = path("fresh.log");
  auto created = base::AppendFile::open(fresh);
  ASSERT_TRUE(created.ok()) << created.err.message();
  EXPECT_TRUE(fs::exists(fresh));
  EXPECT_EQ(created.value->size().value, 0u);
}

// Two writers on one file (the updater and its replacement helper do this):
// every write must land at the current end, never over the other's lines.
TEST_F(AppendFileTest, TwoWritersInterleaveWholeLines) {
  const std::string p = path("shared.log");
  auto a = base::AppendFile::open(p);
  auto b = base::AppendFile::open(p);
  ASSERT_TRUE(a.ok() && b.ok());
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(a.value->write("A" + std::to_string(i) + "\n").ok());
    ASSERT_TRUE(b.value->write("B" + std::to_string(i) + "\n").ok());
  }
  // A third party that opens the file for reading meanwhile is not refused.
  EXPECT_EQ(readFile(p), "A0\nB0\nA1\nB1\nA2\nB2\n");
}

TEST_F(AppendFileTest, OpenFailures) {
  auto missingDir = base::AppendFile::open(path("no/such/dir/x.log"));
  EXPECT_FALSE(missingDir.ok());
  EXPECT_EQ(missingDir.value, nullptr);
  EXPECT_NE(missingDir.err.systemCode(), 0u);

  auto directory = base::AppendFile::open(dir_.path());
  EXPECT_FALSE(directory.ok());
}

TEST_F(AppendFileTest, ClosedFileFailsQuietly) {
  auto f = base::AppendFile::open(path("c.log"));
  ASSERT_TRUE(f.ok());
  ASSERT_TRUE(f.value->write("x").ok());
  f.value->close();
  f.value->close();
  EXPECT_FALSE(f.value->write("y").ok());
  EXPECT_FALSE(f.value->flush().ok());
  EXPECT_FALSE(f.value->size().ok());
  EXPECT_EQ(readFile(path("c.log")), "x");
}

// The guard's signal watcher may close the log while main closes it too and
// other threads still write. Only one close may reach the system: a second
// one could close a descriptor that meanwhile belongs to another file.
// (The race itself is what ThreadSanitizer sees in the native-tsan build.)
TEST_F(AppendFileTest, ConcurrentClosesAndWritesTakeTurns) {
  const std::string p = path("race.log");
  for (int round = 0; round < 20; ++round) {
    auto f = base::AppendFile::open(p);
    ASSERT_TRUE(f.ok()) << f.err.message();
    base::AppendFile* file = f.value.get();
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&] {
        while (!go) std::this_thread::yield();
        file->close();
      });
    }
    threads.emplace_back([&] {
      while (!go) std::this_thread::yield();
      for (int i = 0; i < 50; ++i) (void)file->write("line\n");
    });
    go = true;
    for (std::thread& t : threads) t.join();
    EXPECT_FALSE(file->write("late\n").ok());
  }
  // Whatever got in before the closes is whole lines.
  std::string text = readFile(p);
  EXPECT_EQ(text.size() % 5, 0u);
  EXPECT_EQ(text.find("late"), std::string::npos);
  for (size_t i = 0; i < text.size(); i += 5) ASSERT_EQ(text.substr(i, 5), "line\n") << i;
}

TEST_F(AppendFileTest, PathLongerThan260Characters) {
  fs::path deep = testsupport::toPath(dir_.path());
  std::string rel;
  for (int i = 0; i < 6; ++i) {
    std::string part(50, static_cast<char>('a' + i));
    deep /= part;
    rel += part + "/";
  }
  std::error_code ec;
  fs::create_directories(deep, ec);
  ASSERT_FALSE(ec) << "the test cannot create a deep folder here: " << ec.message();
  const std::string p = testsupport::toText(deep / "deep.log");
  ASSERT_GT(p.size(), 260u);
  auto f = base::AppendFile::open(p);
  ASSERT_TRUE(f.ok()) << f.err.message();
  ASSERT_TRUE(f.value->write("deep\n").ok());
  EXPECT_EQ(f.value->size().value, 5u);
}

}  // namespace
