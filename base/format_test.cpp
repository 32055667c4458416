/*
 * Checks the text helpers against tables of literal cases: each table pairs an input, or a
 * finished result, with the exact text expected, and a loop compares them with EXPECT_EQ, so one
 * failing row does not hide the rows after it. The cases share no state and may run in any order.
 * The expected texts fix the output to the byte, so a change of escapes, units or padding shows up
 * here.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <chrono>

namespace base {
namespace {

using namespace std::chrono_literals;

// The row with a zero byte gives its length, 4, since a plain literal would end at the first \x00.
// "\xff" stands apart from "a" because a hex escape would take the letter as another digit.
TEST(Quote, EscapesControlsQuotesAndBadBytes) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"", "\"\""},
      {"abc", "\"abc\""},
      {"a\"b", "\"a\\\"b\""},
      {"C:\\x", "\"C:\\\\x\""},
      {"\a\b\f\n\r\t\v", "\"\\a\\b\\f\\n\\r\\t\\v\""},
      {std::string("\x00\x01\x1f\x7f", 4), "\"\\x00\\x01\\x1f\\x7f\""},
      {"\xc2\x85", "\"\\u0085\""},                // C1 control
      {"\xff" "a\xe4\xb8", "\"\\xffa\\xe4\\xb8\""},  // invalid and truncated UTF-8, byte by byte
      {"设备 ✓", "\"设备 ✓\""},                    // printable text stays as it is
      {"'", "\"'\""},
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.out);
}

// Below a minute a single unit carries the fraction. From a minute up the smaller units are
// written even when zero, so 60s is "1m0s" and 1h is "1h0m0s".
TEST(DurationText, MatchesTheLoggedForms) {
  struct Case {
    Duration d;
    std::string text;
  } cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1500ns, "1.5µs"},
      {12345ns, "12.345µs"},
      {1ms, "1ms"},
      {350ms, "350ms"},
      {std::chrono::microseconds(2500), "2.5ms"},
      {1s, "1s"},
      {1500ms, "1.5s"},
      {std::chrono::nanoseconds(1000000001), "1.000000001s"},
      {62500ms, "1m2.5s"},
      {60s, "1m0s"},
      {1h, "1h0m0s"},
      {3723s, "1h2m3s"},
      {-1500ms, "-1.5s"},
      {-5ns, "-5ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(durationText(c.d), c.text) << c.d.count();
}

// The calls to format run while the table is built, before the first comparison. A width counts
// the sign: "%05d" of -42 gives "-0042", five characters.
TEST(Format, Verbs) {
  Error err = Error::New("connection refused");
  struct Case {
    std::string got, want;
  } cases[] = {
      {format("%d|%d|%d", 42, -7, uint64_t{18446744073709551615ULL}), "42|-7|18446744073709551615"},
      {format("%s=%v", "port", 5037), "port=5037"},
      {format("%q", "a b"), "\"a b\""},
      {format("%v", err), "connection refused"},
      {format("adb transport: %w", err), "adb transport: connection refused"},
      {format("%v", 1500ms), "1.5s"},
      {format("%v %v", true, false), "true false"},
      {format("%X", std::string("\x01\xab\xff", 3)), "01ABFF"},
      {format("%x", std::string("\x01\xab", 2)), "01ab"},
      {format("%X %x", 255, 255u), "FF ff"},
      {format("%X", -255), "-FF"},
      {format("100%%"), "100%"},
      {format("%04d|%-4d|%4s|%04X", 7, 7, "ab", 10), "0007|7   |  ab|000A"},
      {format("%05d", -42), "-0042"},
      {format("%d and %s"), "%!d(MISSING) and %!s(MISSING)"},
      {format("%d", 1, 2), "1"},
      {format("tail %"), "tail %!(NOVERB)"},
      {format("%z", 1), "%!z"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(HexUpper, TwoDigitsPerByte) {
  EXPECT_EQ(hexUpper(""), "");
  EXPECT_EQ(hexUpper(std::string("\x00\x0f\xf0", 3)), "000FF0");
}

}  // namespace
}  // namespace base
