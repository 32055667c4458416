// Comparing texts without regard to letter case by Unicode simple case
// folding (CaseFolding.txt, its C and S mappings), one character at a time.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// The simple case fold of one character; a character without one is its
// own fold.
uint32_t simpleFold(uint32_t codePoint);

// Whether two UTF-8 texts are equal under simple case folding. Bytes that
// are no valid UTF-8 must match exactly.
bool equalFold(std::string_view a, std::string_view b);

// The text with every character replaced by its simple case fold: texts
// that are equal under equalFold give the same result. Bytes that are no
// valid UTF-8 are kept as they are.
std::string foldCase(std::string_view text);

}  // namespace base
