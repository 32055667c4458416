/*
 * Checks that a process's start time reads the same from inside the process and from another one.
 * The test starts a child that reports its own id and start time in a file, then reads the time
 * for that id itself while the child is still running. Files are the only channel between the two:
 * the child creates the first when its line is complete, and the test creates the second to let it
 * end.
 */
#include "base/process_start.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "base/process.h"
#include "testing/child.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A child that writes its own id and start time, as it reads them, to the
// file ARG0, then runs until the file ARG1 appears (a minute at most).
[[maybe_unused]] const bool startTimeChild =
    testsupport::childMode("start-time", [](const std::vector<std::string>& args) -> int {
      const int pid = currentProcessId();
      const std::optional<uint64_t> started = processStartTime(pid);
      if (!started || args.size() != 2) return 1;
      {
        // The line goes to a ".part" file that the inner block closes before the rename, so the
        // waiting test finds either no file or the whole line.
        std::ofstream out(testsupport::toPath(args[0] + ".part"));
        out << pid << " " << *started << "\n";
      }
      std::error_code ec;
      std::filesystem::rename(testsupport::toPath(args[0] + ".part"), testsupport::toPath(args[0]), ec);
      if (ec) return 2;
      for (int i = 0; i < 6000 && !std::filesystem::exists(testsupport::toPath(args[1])); ++i)
        std::this_thread::sleep_for(10ms);
      return 0;
    });

TEST(ProcessStartTime, TheSameForOneProcessWhoeverAsks) {
  const std::optional<uint64_t> own = processStartTime(currentProcessId());
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(processStartTime(currentProcessId()), own);

  testsupport::ScratchDir dir;
  const std::string written = dir / "started.txt", release = dir / "release";
  ProcessOptions o;
  o.argv = testsupport::childCommand("start-time", {written, release});
  Result<int> child = startDetached(o);
  ASSERT_TRUE(child.ok()) << child.err.message();
  // The destructor frees the child on every return, a failed ASSERT included. Declared after dir,
  // it runs while the directory still exists.
  struct Release {
    std::string path;
    ~Release() { std::ofstream(testsupport::toPath(path)) << "done\n"; }
  } releaseAtTheEnd{release};
  std::string line;
  // Opened anew each round, as the file may not exist yet; 3000 rounds of 10 ms give up after
  // about 30 seconds.
  for (int i = 0; i < 3000 && line.empty(); ++i) {
    std::ifstream in(testsupport::toPath(written));
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(10ms);
  }
  int pid = 0;
  unsigned long long started = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "%d %llu", &pid, &started), 2) << "the child wrote: " << line;
  EXPECT_EQ(pid, child.value);
  // Read from here while it runs, as discovery reads an adb process's.
  EXPECT_EQ(processStartTime(pid), std::optional<uint64_t>(started));
  // Equal is allowed, since both may begin within one unit of the system's clock.
  EXPECT_GE(started, *own) << "a child cannot begin before its parent";

  for (int none : {0, -1}) EXPECT_FALSE(processStartTime(none).has_value()) << none;
}

}  // namespace
}  // namespace base
