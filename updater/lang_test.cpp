/*
 * Checks the compiled-in catalogue against a reference file, the mapping from LANGID to language
 * code, and the lookup and formatting done by t(). The translation tests share the global
 * activeMessages: loadLanguage() replaces its content, t() reads it, and the fixture empties it
 * after each test. The catalogue and LANGID tests do not touch that state.
 */
#include "updater/lang.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testing/locations.h"

namespace {

// testdata/catalogue.tsv holds every text as "code<TAB>key<TAB>text", one a
// line, written down independently of the compiled-in table.
TEST(Catalogue, MatchesReferenceTextsByteForByte) {
  const std::string catalogue = testsupport::sourcePath("updater/testdata/catalogue.tsv");
  // Binary mode keeps a carriage return in the data on Windows, so it would show up as a text
  // difference.
  std::ifstream in(catalogue, std::ios::binary);
  ASSERT_TRUE(in) << "cannot read " << catalogue;
  std::string line;
  size_t rows = 0;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    // Without any tab, tab1 is npos and tab1 + 1 wraps to 0; the second search then fails as well,
    // so the check on tab2 covers both.
    const size_t tab1 = line.find('\t');
    const size_t tab2 = line.find('\t', tab1 + 1);
    ASSERT_NE(tab2, std::string::npos) << line;
    const std::string code = line.substr(0, tab1);
    const std::string key = line.substr(tab1 + 1, tab2 - tab1 - 1);
    const std::string text = line.substr(tab2 + 1);
    auto lang = updater::messageCatalogue.find(code);
    // Fatal, because the iterator is dereferenced next; a differing text below only records a
    // failure and the loop goes on.
    ASSERT_NE(lang, updater::messageCatalogue.end()) << code;
    auto entry = lang->second.find(key);
    ASSERT_NE(entry, lang->second.end()) << code << " " << key;
    EXPECT_EQ(entry->second, text) << code << " " << key;
    ++rows;
  }
  // 11 languages times 12 messages; an empty or shortened reference file would pass the loop but
  // fails here.
  EXPECT_EQ(rows, 132u);
  // Nothing beyond the reference: 11 languages, each with the same 12 keys.
  ASSERT_EQ(updater::messageCatalogue.size(), 11u);
  for (const auto& [code, table] : updater::messageCatalogue) {
    EXPECT_EQ(table.size(), 12u) << code;
  }
}

// 0x0C04 and 0x1404 share the low byte 0x04, yet the first gives zh-TW by its exact entry and the
// second falls to zh-CN.
TEST(LangIDToCode, ExactThenLowByteThenDefault) {
  const struct {
    uint16_t id;
    const char* code;
  } cases[] = {
      {0x0804, "zh-CN"}, {0x0404, "zh-TW"}, {0x0C04, "zh-TW"}, {0x1004, "zh-CN"},
      {0x0409, "en-US"}, {0x0809, "en-US"}, {0x0412, "ko-KR"}, {0x0411, "ja-JP"},
      {0x042A, "vi-VN"}, {0x0414, "nb-NO"}, {0x0814, "nb-NO"}, {0x0419, "ru-RU"},
      {0x0C0A, "es-ES"}, {0x040A, "es-ES"}, {0x040C, "fr-FR"}, {0x080C, "fr-FR"},
      {0x041F, "tr-TR"},
      // Not listed exactly: the low byte decides.
      {0x1404, "zh-CN"}, {0x0C0C, "fr-FR"}, {0x1009, "en-US"}, {0x0209, "en-US"},
      {0x0812, "ko-KR"}, {0x0819, "ru-RU"}, {0x081F, "tr-TR"},
      // Unknown languages take the default.
      {0x0407, "zh-CN"}, {0x0416, "zh-CN"}, {0x0000, "zh-CN"}, {0xFFFF, "zh-CN"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::langIDToCode(c.id), c.code) << std::hex << c.id;
  }
}

class TranslateTest : public ::testing::Test {
 protected:
  // Without this, a table loaded by one test would still be active in the next, and
  // BeforeLoadingEveryKeyIsItsOwnText needs it empty.
  void TearDown() override { updater::activeMessages.clear(); }
};

TEST_F(TranslateTest, FormatsOnlyWhenGivenArguments) {
  updater::loadLanguage("en-US");
  EXPECT_EQ(updater::t("updater.title"), "Updater");
  EXPECT_EQ(updater::t("updater.failed", "disk full"), "Update failed: disk full");
  EXPECT_EQ(updater::t("updater.extractProgress"), "Extracting update files... %d%%");
  EXPECT_EQ(updater::t("updater.extractProgress", 45), "Extracting update files... 45%");

  updater::loadLanguage("fr-FR");
  EXPECT_EQ(updater::t("updater.extractProgress", 45), "Extraction des fichiers... 45%");

  // An unknown key is its own text, formatted when arguments are given.
  EXPECT_EQ(updater::t("no.such.key"), "no.such.key");
  // The key itself serves as the format: %d takes 7 and %% becomes a single percent sign.
  EXPECT_EQ(updater::t("missing %d%%", 7), "missing 7%");
  EXPECT_EQ(updater::t("missing %d%%"), "missing %d%%");
}

TEST_F(TranslateTest, UnknownLanguageFallsBackToSimplifiedChinese) {
  // "zh-cn" is here because the lookup is case-sensitive, so it counts as unknown.
  for (const char* lang : {"de-DE", "", "zh-cn"}) {
    updater::loadLanguage(lang);
    EXPECT_EQ(updater::activeMessages, updater::messageCatalogue.at("zh-CN")) << lang;
  }
  // A known code after the fallbacks must replace the default table.
  updater::loadLanguage("zh-TW");
  EXPECT_EQ(updater::t("updater.killingProcess"), "正在關閉进程...");
}

TEST_F(TranslateTest, BeforeLoadingEveryKeyIsItsOwnText) {
  EXPECT_EQ(updater::t("updater.title"), "updater.title");
}

}  // namespace
