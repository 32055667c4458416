// Small text helpers both programs share: ASCII letter case (the names the
// programs compare themselves, such as "updater.exe" or PATHEXT's
// extensions, are ASCII; file names the system compares go through
// files.h), splitting at a character, and the last element of a path.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace base {

// A..Z to a..z; every other byte, UTF-8 sequences included, unchanged.
char asciiLower(char c);
std::string asciiLower(std::string_view s);
bool equalsIgnoringAsciiCase(std::string_view a, std::string_view b);

// Splits at every `sep`: "a::b" gives "a", "", "b"; "" gives one empty part.
std::vector<std::string_view> splitAll(std::string_view s, char sep);

// What follows the last "\" or "/" of `path`, or all of it when it has
// neither: "C:\app\main.exe" gives "main.exe", "dir/" gives "".
std::string_view lastPathElement(std::string_view path);

}  // namespace base
