// Comparing texts without regard to letter case, the way Windows compares
// file names: by Unicode simple case folding, one character at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace updater {

// The simple case fold of one character (its lower-case partner where it
// has one) for the Latin, Greek, Cyrillic and Armenian scripts and the
// full-width Latin letters; other characters are their own fold.
uint32_t simpleFold(uint32_t codePoint);

// Whether two UTF-8 texts are equal under simple case folding. Bytes that
// are no valid UTF-8 must match exactly.
bool equalFold(std::string_view a, std::string_view b);

// The text with every character replaced by its simple case fold: texts
// that are equal under equalFold give the same result. Bytes that are no
// valid UTF-8 are kept as they are.
std::string foldCase(std::string_view text);

}  // namespace updater
