/*
 * Checks the switch scan, the restart marker, the run-mode text and the layout of the help.
 * Argument lists are passed in directly, so the process-wide store is never filled; only the
 * run-mode test writes a global flag.
 */
#include "guard/options.h"

#include <gtest/gtest.h>

#include "base/utf.h"

namespace guard {
namespace {

// Rows are filled by position: the arguments, then the expected console, log and help.
struct ParseCase {
  std::vector<std::string> args;
  bool console, log, help;
};

TEST(ParseOptions, SwitchesAreExactAndHelpStopsTheScan) {
  const ParseCase cases[] = {
      {{}, false, false, false},
      {{"-console"}, true, false, false},
      {{"--console", "/log"}, true, true, false},
      {{"/console", "--log"}, true, true, false},
      {{"-log"}, false, true, false},
      {{"-CONSOLE", "--Console", "-Log", "-x", "console"}, false, false, false},
      {{"-restarted", "restart"}, false, false, false},
      {{"-console", "-h", "-log"}, true, false, true},
      {{"/?"}, false, false, true},
      {{"--help"}, false, false, true},
      {{"/help", "-console"}, false, false, true},
      {{"-H"}, false, false, false},
  };
  for (const ParseCase& c : cases) {
    ParsedOptions opts = parseOptions(c.args);
    // Names the failing row, since the loop goes on after a failed expectation.
    std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(opts.console, c.console) << label;
    EXPECT_EQ(opts.log, c.log) << label;
    EXPECT_EQ(opts.help, c.help) << label;
  }
}

TEST(ParseOptions, RestartMarker) {
  EXPECT_TRUE(hasRestartMarker({"-console", "-restarted"}));
  EXPECT_TRUE(hasRestartMarker({"restart"}));
  EXPECT_FALSE(hasRestartMarker({"--restarted", "-Restarted", "restarted", "-restart"}));
  EXPECT_FALSE(hasRestartMarker({}));
}

TEST(ParseOptions, RunModeFollowsTheConsoleFlag) {
  isConsoleMode = true;
  EXPECT_EQ(getRunMode(), "控制台模式");
  // Checking false last also leaves the flag at its initial value for later tests.
  isConsoleMode = false;
  EXPECT_EQ(getRunMode(), "守护进程模式");
}

// Splits at line breaks and keeps blank lines: "a\n\nb\n" gives "a", "", "b". A tail without a
// break is dropped, and the final check reports it.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t pos; (pos = text.find('\n', start)) != std::string::npos; start = pos + 1)
    out.push_back(text.substr(start, pos - start));
  EXPECT_EQ(start, text.size()) << "text must end with a line break";
  return out;
}

TEST(HelpText, ThirtyTwoLinesWithTheCommentsInOneColumn) {
  std::vector<std::string> help = lines(helpText());
  // Must stop the test on a mismatch, because the indexes below reach 31.
  ASSERT_EQ(help.size(), 32u);
  EXPECT_EQ(help[0], "云手机监控程序 v2.2");
  EXPECT_EQ(help[31], "  - 建议使用守护进程模式以获得最佳稳定性");
  // Line numbers count from one, hence the subtraction.
  for (int empty : {3, 9, 14, 18, 23, 28}) EXPECT_EQ(help[empty - 1], "") << "line " << empty;
  // The "#" stands after 33 characters (not bytes) on the usage and switch lines.
  for (int n : {5, 6, 7, 8, 11, 12, 13}) {
    std::u16string line = base::utf8ToUtf16(help[n - 1]);
    EXPECT_EQ(line.find(u'#'), 33u) << "line " << n;
  }
  EXPECT_EQ(help[25], "  - 检查间隔：3秒");
}

}  // namespace
}  // namespace guard
