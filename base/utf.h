// UTF-8 <-> UTF-16 conversion. Inside both programs every text is UTF-8;
// UTF-16 exists only at Win32 calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Decodes one UTF-8 sequence at text[pos]. Returns false for an invalid
// sequence (overlong forms, surrogates, values over U+10FFFF, truncation).
bool decodeUtf8(std::string_view text, size_t pos, uint32_t* codePoint, size_t* length);

bool isValidUtf8(std::string_view text);

void appendUtf8(std::string& out, uint32_t codePoint);

// Invalid input becomes U+FFFD in the output, one per bad byte or unit.
std::u16string utf8ToUtf16(std::string_view text);
std::string utf16ToUtf8(std::u16string_view text);

}  // namespace base
