// The on-screen texts of the updater: a fixed catalogue of 12 messages in
// 11 languages, the choice of language from the user's Windows display
// language, and t(), through which every on-screen text passes. The log is
// not localised and does not use any of this.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "base/format.h"

namespace updater {

using MessageTable = std::map<std::string, std::string, std::less<>>;

// Language code ("zh-CN", "en-US", ...) to its complete message table.
// Built before main() and never changed.
extern const std::map<std::string, MessageTable, std::less<>> messageCatalogue;

// The messages of the selected language. Filled once by loadLanguage()
// before the window and the update task exist, only read afterwards.
extern MessageTable activeMessages;

// Makes `activeMessages` a copy of the table for `lang`, or of "zh-CN" when
// the catalogue has no such language.
void loadLanguage(std::string_view lang);

// Maps a Windows LANGID to one of the 11 codes: the exact identifier first,
// then the primary language in the low 8 bits, else "zh-CN".
std::string langIDToCode(uint16_t langID);

// The code of the user's display language (GetUserDefaultUILanguage on
// Windows; on POSIX derived from LC_ALL / LC_MESSAGES / LANG).
std::string getSystemLang();

// The active text for `key`, or `key` itself when there is none (the view
// then points into the caller's key).
std::string_view messageText(std::string_view key);

// Without arguments the text comes back as stored: "%d%%" stays as written.
std::string t(std::string_view key);

// With arguments the text is formatted printf-style.
template <class First, class... Rest>
std::string t(std::string_view key, const First& first, const Rest&... rest) {
  return base::format(messageText(key), first, rest...);
}

}  // namespace updater
