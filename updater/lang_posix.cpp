#include <cstdlib>
#include <utility>
#include <string_view>

#include "updater/lang.h"

namespace updater {

namespace {

// The LANGID a Windows user with this POSIX locale would have, as far as the
// catalogue can tell the difference; 0 (the "zh-CN" default) for the rest.
uint16_t langIDForLocale(std::string_view locale) {
  const size_t end = locale.find_first_of(".@");
  const std::string_view name = locale.substr(0, end);
  const std::string_view language = name.substr(0, name.find('_'));
  if (language == "zh") {
    return (name == "zh_TW" || name == "zh_HK" || name == "zh_MO") ? 0x0404 : 0x0804;
  }
  static constexpr std::pair<std::string_view, uint16_t> languages[] = {
      {"en", 0x0409}, {"ko", 0x0412}, {"ja", 0x0411}, {"vi", 0x042A}, {"nb", 0x0414},
      {"no", 0x0414}, {"nn", 0x0814}, {"ru", 0x0419}, {"es", 0x0C0A}, {"fr", 0x040C},
      {"tr", 0x041F},
  };
  for (const auto& [code, id] : languages) {
    if (language == code) return id;
  }
  return 0;
}

}  // namespace

std::string getSystemLang() {
  // The usual precedence of the locale variables for messages.
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* value = std::getenv(var);
    if (value && *value) return langIDToCode(langIDForLocale(value));
  }
  return langIDToCode(0);
}

}  // namespace updater
