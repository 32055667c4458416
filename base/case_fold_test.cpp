#include "base/case_fold.h"

#include <gtest/gtest.h>

namespace base {
namespace {

// Pairs that the file systems of Windows take for one name, from scripts
// well beyond Latin, and pairs that stay apart.
TEST(CaseFold, PairsOfManyScripts) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case cases[] = {
      {"C:\\Program Files\\Palomir", "c:\\PROGRAM FILES\\palomir", true},
      {"D:\\Приложение\\ÄÖ", "d:\\приложение\\äö", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφοσ", true},
      {"\u212Aelvin", "kelvin", true},   // Kelvin sign
      {"\u01CD.txt", "\u01CE.txt", true},  // pinyin's Ǎ and ǎ
      {"\u216B", "\u217B", true},          // Roman numeral twelve
      {"\u10A0\u10C5", "\u2D00\u2D25", true},  // Georgian
      {"\u24B6\u24CF", "\u24D0\u24E9", true},  // circled letters
      {"\u1E9E", "\u00DF", true},          // capital sharp s: a simple fold of its own
      {"\U00010400", "\U00010428", true},  // Deseret, beyond the 16-bit range
      {"C:\\a", "C:\\ab", false},
      {"C:\\应用", "C:\\应 用", false},
      {"\u0130", "i", false},  // dotted capital I has no simple fold
      {"\u00DF", "ss", false},  // only full folding makes ß two letters
      {"a\xff", "A\xff", true},  // bytes that are no UTF-8 match as they are
      {"a\xff", "a\xfe", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(equalFold(c.a, c.b), c.same) << c.a << " / " << c.b;
    EXPECT_EQ(foldCase(c.a) == foldCase(c.b), c.same) << c.a << " / " << c.b;
  }
}

TEST(CaseFold, EveryCharacterFoldsToOneThatFoldsToItself) {
  for (uint32_t c = 0; c < 0x110000; ++c) {
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    uint32_t f = simpleFold(c);
    ASSERT_EQ(simpleFold(f), f) << std::hex << c;
  }
  EXPECT_EQ(simpleFold('A'), uint32_t('a'));
  EXPECT_EQ(simpleFold('a'), uint32_t('a'));
  EXPECT_EQ(simpleFold(0x3A3), 0x3C3u);  // Σ
  EXPECT_EQ(simpleFold(0x3C2), 0x3C3u);  // final ς
}

}  // namespace
}  // namespace base
