/*
 * Sets the locale environment variables, calls getSystemLang() and compares the language code it
 * returns, so locale parsing and the LANGID mapping are checked together.
 */
#include <gtest/gtest.h>

#include <cstdlib>

#include "updater/lang.h"

namespace {

// The native stand-in reads the locale the way POSIX programs do.
TEST(SystemLangPosix, FollowsLocaleVariables) {
  const struct {
    const char* lcAll;
    const char* lang;
    const char* code;
  } cases[] = {
      {"", "de_DE.UTF-8", "zh-CN"},       {"", "en_GB.UTF-8", "en-US"},
      {"", "zh_TW.UTF-8", "zh-TW"},       {"", "zh_SG", "zh-CN"},
      {"", "nn_NO.UTF-8", "nb-NO"},       {"fr_CA.UTF-8", "en_US.UTF-8", "fr-FR"},
      {"", "ja_JP.UTF-8@euro", "ja-JP"},  {"", "C", "zh-CN"},
      {"", "", "zh-CN"},
  };
  for (const auto& c : cases) {
    setenv("LC_ALL", c.lcAll, 1);
    // LC_MESSAGES ranks above LANG, so a value inherited from the shell would hide the LANG
    // column.
    unsetenv("LC_MESSAGES");
    setenv("LANG", c.lang, 1);
    EXPECT_EQ(updater::getSystemLang(), c.code) << c.lcAll << " / " << c.lang;
  }
  unsetenv("LC_ALL");
  unsetenv("LANG");
}

}  // namespace
