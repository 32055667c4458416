/*
 * Three writing threads share one closer, each handing over its files first and collecting their
 * stamps afterwards. Once the writers are joined and the closer is destroyed, the folder is listed
 * and each entry is checked against the stamp collected under its name. A file's content is its
 * own name, so two files mixed up would show as wrong content.
 */
#include "updater/writing/background_closer.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/file_stamp.h"
#include "base/files.h"
#include "base/format.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace updater {
namespace {

// Files handed over by several writing threads at once, fewer closing
// threads than files: each comes back closed, whole, with the stamp a
// listing of its folder gives, whichever flush it asked for.
TEST(BackgroundCloser, EveryFileHandedOverIsClosedWholeWithItsStamp) {
  testsupport::ScratchDir dir;
  constexpr int kWriters = 3, kFilesEach = 20;
  const FlushMode modes[] = {FlushMode::none, FlushMode::whole, FlushMode::toDevice};
  std::map<std::string, base::Result<base::FileStamp>> stamps;
  std::mutex stampsMutex;
  {
    BackgroundCloser closer(4);
    std::vector<std::thread> writers;
    for (int w = 0; w < kWriters; ++w) {
      writers.emplace_back([&, w] {
        std::vector<std::pair<std::string, std::shared_ptr<BackgroundCloser::Closing>>> mine;
        for (int i = 0; i < kFilesEach; ++i) {
          const std::string name = base::format("f%d-%d", w, i);
          auto file = base::createFile(dir / name);
          ASSERT_TRUE(file.ok()) << file.err.message();
          ASSERT_FALSE(file.value->write(name.data(), name.size()));
          // Over i = 0 to 19 each writer asks for none and whole seven times and for toDevice six
          // times.
          mine.emplace_back(name, closer.close(std::move(file.value), modes[i % 3]));
        }
        // Waiting starts only after the last hand-over; a wait inside the loop above would leave
        // at most three files with the closer at once.
        for (auto& [name, closing] : mine) {
          auto stamp = closer.waitUntilClosed(*closing);
          std::lock_guard<std::mutex> lock(stampsMutex);
          stamps.emplace(name, stamp);
        }
      });
    }
    // The writers use the closer by reference, so they must end before it does.
    for (std::thread& writer : writers) writer.join();
  }
  auto listed = base::listStamped(dir.path());
  ASSERT_TRUE(listed.ok()) << listed.err.message();
  ASSERT_EQ(listed.value.size(), size_t{kWriters * kFilesEach});
  for (const base::StampedEntry& entry : listed.value) {
    const auto& stamp = stamps.at(entry.name);
    ASSERT_TRUE(stamp.ok()) << entry.name << ": " << stamp.err.message();
    EXPECT_TRUE(stamp.value.sameVersion(entry.stamp)) << entry.name;
    EXPECT_EQ(testsupport::readFile(dir / entry.name), entry.name);
  }
}

}  // namespace
}  // namespace updater
