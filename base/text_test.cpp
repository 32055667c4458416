/*
 * Tables of inputs and expected results for the text helpers, mostly edge cases: bytes outside
 * ASCII, empty parts, and paths with mixed, trailing or no separators.
 */
#include "base/text.h"

#include <gtest/gtest.h>

namespace base {
namespace {

TEST(Text, AsciiLetterCaseOnly) {
  EXPECT_EQ(asciiLower("UPDATER.Exe"), "updater.exe");
  // Bytes of UTF-8 sequences are no ASCII letters, whatever their value.
  EXPECT_EQ(asciiLower("ÄÖ\xC3\x9F Z"), "ÄÖ\xC3\x9F z");
  EXPECT_TRUE(equalsIgnoringAsciiCase(".EXE", ".exe"));
  EXPECT_FALSE(equalsIgnoringAsciiCase(".exe", ".exe "));
  // In UTF-8 these are C3 89 and C3 A9: equal in size, so the byte comparison itself must tell
  // them apart.
  EXPECT_FALSE(equalsIgnoringAsciiCase("É", "é"));
}

TEST(Text, SplitAllKeepsEmptyParts) {
  const std::pair<const char*, std::vector<std::string_view>> cases[] = {
      {"a::b", {"a", "", "b"}}, {"", {""}}, {":", {"", ""}}, {"8.8.8.8:555", {"8.8.8.8", "555"}}};
  // Comparing string_views compares their characters, not where they point.
  for (const auto& [text, parts] : cases) EXPECT_EQ(splitAll(text, ':'), parts) << text;
}

TEST(Text, LastPathElement) {
  const std::pair<const char*, const char*> cases[] = {
      {"C:\\app\\main.exe", "main.exe"}, {"a/b\\c", "c"}, {"name", "name"}, {"dir/", ""}, {"", ""}, {"\\x", "x"}};
  for (const auto& [path, last] : cases) EXPECT_EQ(lastPathElement(path), last) << path;
}

}  // namespace
}  // namespace base
