/*
 * Checks the conversions in both directions, the validity test and the decoder's reported length.
 * Malformed input must yield replacement characters without losing the text around it.
 */
#include "base/utf.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// The last case gives its length, 3, because a plain literal would end at the embedded NUL.
TEST(Utf, ConvertsBothWays) {
  struct Case {
    std::string utf8;
    std::u16string utf16;
  } cases[] = {
      {"", u""},
      {"abc", u"abc"},
      {"ü", u"\u00fc"},
      {"更新完成", u"更新完成"},
      {"\xf0\x9f\x98\x80", u"\U0001F600"},  // outside the BMP: a surrogate pair
      {std::string("a\0b", 3), std::u16string(u"a\0b", 3)},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16) << c.utf8;
    EXPECT_EQ(utf16ToUtf8(c.utf16), c.utf8) << c.utf8;
  }
}

// In the truncated case E4 is refused for want of a third byte, then B8 as a stray continuation,
// hence two replacements.
TEST(Utf, InvalidInputBecomesReplacementCharacters) {
  struct Case {
    std::string utf8;
    bool valid;
    std::u16string utf16;
  } cases[] = {
      {"\xc0\x80", false, u"\ufffd\ufffd"},              // overlong
      {"\xed\xa0\x80", false, u"\ufffd\ufffd\ufffd"},    // encoded surrogate
      {"\xf4\x90\x80\x80", false, u"\ufffd\ufffd\ufffd\ufffd"},  // over U+10FFFF
      {"a\xe4\xb8", false, u"a\ufffd\ufffd"},            // truncated
      {"\x80", false, u"\ufffd"},                        // stray continuation
      {"\xf4\x8f\xbf\xbf", true, u"\U0010FFFF"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(isValidUtf8(c.utf8), c.valid);
    EXPECT_EQ(utf8ToUtf16(c.utf8), c.utf16);
  }
  EXPECT_EQ(utf16ToUtf8(std::u16string(1, char16_t(0xd800))), "\xef\xbf\xbd");
  // The literal is in two pieces because "a" would otherwise be read as another hex digit of \xbd.
  EXPECT_EQ(utf16ToUtf8(std::u16string{char16_t(0xdc00), u'a'}), "\xef\xbf\xbd" "a");
}

TEST(Utf, DecodeReportsLength) {
  uint32_t cp = 0;
  size_t len = 0;
  ASSERT_TRUE(decodeUtf8("x中", 1, &cp, &len));
  EXPECT_EQ(cp, 0x4e2du);
  EXPECT_EQ(len, 3u);
  // A position equal to the size is refused, not read.
  EXPECT_FALSE(decodeUtf8("x", 1, &cp, &len));
  std::string out;
  // One past the last code point, so the replacement is appended instead.
  appendUtf8(out, 0x110000);
  EXPECT_EQ(out, "\xef\xbf\xbd");
}

}  // namespace
}  // namespace base
