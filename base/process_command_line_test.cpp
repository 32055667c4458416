/*
 * Checks that processCommandLine reports the same arguments and start time as other views of the
 * same process. A detached child writes its id and hex-coded arguments to one file, then waits for
 * a second; the parent polls for the first, queries the child while it still runs and compares.
 * The same check then runs on the test process itself, and on ids that name no process.
 */
#include "base/process_command_line.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/process_start.h"
#include "base/system_info.h"
#include "testing/child.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

using namespace std::chrono_literals;

// A child that writes, to the file ARG0, its id and then its arguments as
// it sees them itself, each as hex on a line of its own; then runs until
// the file ARG1 appears (a minute at most). The arguments after those two
// are there to be read.
[[maybe_unused]] const bool argumentsChild =
    testsupport::childMode("own-arguments", [](const std::vector<std::string>& args) -> int {
      if (args.size() < 2) return 1;
      {
        std::ofstream out(testsupport::toPath(args[0] + ".part"));
        out << currentProcessId() << "\n";
        for (const std::string& a : processArguments()) out << hexUpper(a) << "\n";
      }
      // The stream is closed by the scope above, and the rename shows the file under its awaited
      // name only once complete, so the parent cannot read half a list.
      std::error_code ec;
      std::filesystem::rename(testsupport::toPath(args[0] + ".part"), testsupport::toPath(args[0]), ec);
      if (ec) return 2;
      for (int i = 0; i < 6000 && !std::filesystem::exists(testsupport::toPath(args[1])); ++i)
        std::this_thread::sleep_for(10ms);
      return 0;
    });

std::vector<std::string> hexLines(const std::vector<std::string>& args) {
  std::vector<std::string> out;
  for (const std::string& a : args) out.push_back(hexUpper(a));
  return out;
}

TEST(ProcessCommandLine, OfARunningChildIsWhatTheChildSeesItself) {
  testsupport::ScratchDir dir;
  const std::string written = dir / "arguments.txt", release = dir / "release";
  // Spaces, an empty argument, an inner quote and a trailing backslash all strain quoting and
  // splitting; %PATH% has to arrive unexpanded.
  const std::vector<std::string> told = {"-L", "tcp:5037", "fork-server", "server", "--reply-fd", "812",
                                         "two words", "", "quote\"inside", "trailing\\", "中文 参数", "%PATH%"};
  std::vector<std::string> childArgs = {written, release};
  childArgs.insert(childArgs.end(), told.begin(), told.end());
  ProcessOptions o;
  o.argv = testsupport::childCommand("own-arguments", childArgs);
  Result<int> child = startDetached(o);
  ASSERT_TRUE(child.ok()) << child.err.message();
  // A failed ASSERT returns early, and the destructor still releases the child then. Declared
  // after dir, it runs while the folder still exists.
  struct Release {
    std::string path;
    ~Release() { std::ofstream(testsupport::toPath(path)) << "done\n"; }
  } releaseAtTheEnd{release};
  std::vector<std::string> lines;
  // Up to 30 seconds (3000 waits of 10 ms); until the rename the open fails and no lines are read.
  for (int i = 0; i < 3000 && lines.empty(); ++i) {
    std::ifstream in(testsupport::toPath(written));
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    if (lines.empty()) std::this_thread::sleep_for(10ms);
  }
  ASSERT_GE(lines.size(), 2u);
  EXPECT_EQ(lines[0], std::to_string(child.value));
  const std::vector<std::string> seen(lines.begin() + 1, lines.end());
  // The child's own view ends with the arguments it was given.
  ASSERT_GE(seen.size(), told.size());
  // The two file paths precede these arguments, so only the tail is compared.
  EXPECT_EQ(std::vector<std::string>(seen.end() - told.size(), seen.end()), hexLines(told));

  ProcessCommandLine read = processCommandLine(child.value);
  ASSERT_TRUE(read.arguments.has_value());
  EXPECT_EQ(hexLines(*read.arguments), seen);
  EXPECT_EQ(read.started, processStartTime(child.value));
  // Two empty optionals compare equal, so the line above would pass without any start time.
  EXPECT_TRUE(read.started.has_value());
}

TEST(ProcessCommandLine, OfThisProcessAndOfNone) {
  ProcessCommandLine own = processCommandLine(currentProcessId());
  ASSERT_TRUE(own.arguments.has_value());
  EXPECT_EQ(*own.arguments, processArguments());
  EXPECT_EQ(own.started, processStartTime(currentProcessId()));
  for (int none : {0, -1}) {
    ProcessCommandLine nothing = processCommandLine(none);
    EXPECT_FALSE(nothing.arguments.has_value()) << none;
    EXPECT_FALSE(nothing.started.has_value()) << none;
  }
}

}  // namespace
}  // namespace base
