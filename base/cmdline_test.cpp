#include "base/cmdline.h"

#include <gtest/gtest.h>

namespace base {
namespace {

using Args = std::vector<std::string>;

TEST(QuoteWindowsArg, QuotesOnlyWhatNeedsIt) {
  struct Case {
    std::string arg, quoted;
  } cases[] = {
      {"abc", "abc"},
      {"", "\"\""},
      {"a b", "\"a b\""},
      {"a\tb", "\"a\tb\""},
      {"a\nb", "\"a\nb\""},
      {"a\"b", "\"a\\\"b\""},
      {"a\\b", "a\\b"},                      // backslashes alone need nothing
      {"a\\\"b", "\"a\\\\\\\"b\""},          // a\"b: the backslash before the quote doubles
      {"a b\\", "\"a b\\\\\""},              // a trailing backslash must not escape the closing quote
      {"a b\\\\", "\"a b\\\\\\\\\""},
      {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},  // inner backslashes stay single
      {"IMAGENAME eq adb.exe", "\"IMAGENAME eq adb.exe\""},
      {"中文 名", "\"中文 名\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quoteWindowsArg(c.arg), c.quoted) << c.arg;
}

TEST(SplitWindowsCommandLine, FollowsTheSystemParser) {
  // Program name first (no escapes there), then the argument rules.
  struct Case {
    std::string line;
    Args args;
  } cases[] = {
      {"prog", {"prog"}},
      {"\"C:\\Program Files\\p.exe\" a", {"C:\\Program Files\\p.exe", "a"}},
      {"C:\\dir\\p.exe\\ a", {"C:\\dir\\p.exe\\", "a"}},
      {"\"a\\\"b c", {"a\\", "b", "c"}},  // program name: the first quote ends it
      {"p \"abc\" d e", {"p", "abc", "d", "e"}},
      {"p a\\\\\\b d\"e f\"g h", {"p", "a\\\\\\b", "de fg", "h"}},
      {"p a\\\\\\\"b c d", {"p", "a\\\"b", "c", "d"}},
      {"p a\\\\\\\\\"b c\" d e", {"p", "a\\\\b c", "d", "e"}},
      {"p \"\" x", {"p", "", "x"}},
      {"p   a\t\tb  ", {"p", "a", "b"}},
      {"p \"a\"\"b\"", {"p", "a\"b"}},       // "" inside quotes: a literal quote
      {"p \"a\"\" b\"", {"p", "a\"", "b"}},  // ... which also ends the quoted part
      {"p \"unterminated arg", {"p", "unterminated arg"}},
      {"p a\\", {"p", "a\\"}},
      {"p a\nb", {"p", "a\nb"}},  // only space and tab separate
  };
  for (const auto& c : cases) EXPECT_EQ(splitWindowsCommandLine(c.line), c.args) << c.line;
  EXPECT_TRUE(splitWindowsCommandLine("").empty());
}

// Argument lists that only survive a command line when every rule is right.
const std::vector<Args>& trickyArgLists() {
  static const std::vector<Args> lists = {
      {"C:\\Program Files\\app\\pmguard.exe", "-console", "-log", "-restarted"},
      {"C:\\a\\p.exe", "", "a b", "\"", "\"\"", "\\", "\\\\", "a\\", "a b\\", "a\\\\b"},
      {"C:\\a\\p.exe", "a\"b\"c", "\\\"", " leading", "trailing ", "\t", "x\ny"},
      {"C:\\a\\p.exe", "/FI", "IMAGENAME eq adb.exe", "/FO", "CSV", "/NH"},
      {"C:\\应用\\p.exe", "中文 参数", "ünï\\\"cøde\\"},
  };
  return lists;
}

TEST(BuildWindowsCommandLine, RoundTripsThroughTheSplitter) {
  for (const Args& args : trickyArgLists()) {
    std::string line = buildWindowsCommandLine(args);
    EXPECT_EQ(splitWindowsCommandLine(line), args) << line;
  }
}

TEST(BuildWindowsCommandLine, QuotesTheProgramPathPlainly) {
  EXPECT_EQ(buildWindowsCommandLine({"C:\\Program Files\\x.exe", "a b"}),
            "\"C:\\Program Files\\x.exe\" \"a b\"");
  EXPECT_EQ(buildWindowsCommandLine({"tasklist", "/FO", "CSV"}), "tasklist /FO CSV");
}

}  // namespace
}  // namespace base
