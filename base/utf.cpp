/*
 * Converts between UTF-8 and UTF-16 one code point at a time. decodeUtf8 decides what is valid:
 * isValidUtf8 stops at its first refusal, while utf8ToUtf16 puts in a replacement and goes on. The
 * other way, utf16ToUtf8 joins surrogate pairs and leaves the encoding to appendUtf8.
 */
#include "base/utf.h"

namespace base {

bool decodeUtf8(std::string_view text, size_t pos, uint32_t* codePoint, size_t* length) {
  if (pos >= text.size()) return false;
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char c = byte(pos);
  if (c < 0x80) {
    *codePoint = c;
    *length = 1;
    return true;
  }
  size_t n;
  uint32_t cp;
  uint32_t min;
  // C0 and C1 could only start overlong forms and 80 to BF are continuation bytes, so none of them
  // may lead.
  if (c >= 0xc2 && c <= 0xdf) {
    n = 2, cp = c & 0x1f, min = 0x80;
  } else if (c >= 0xe0 && c <= 0xef) {
    n = 3, cp = c & 0x0f, min = 0x800;
  } else if (c >= 0xf0 && c <= 0xf4) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return false;
  }
  if (pos + n > text.size()) return false;
  for (size_t k = 1; k < n; ++k) {
    unsigned char cc = byte(pos + k);
    if ((cc & 0xc0) != 0x80) return false;
    cp = (cp << 6) | (cc & 0x3f);
  }
  // The bit patterns alone let these through: E0 80 80 decodes to 0, below the minimum 0x800. The
  // outputs are written only after this check, so a refusal leaves them untouched.
  if (cp < min || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
  *codePoint = cp;
  *length = n;
  return true;
}

bool isValidUtf8(std::string_view text) {
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp;
    size_t len;
    if (!decodeUtf8(text, i, &cp, &len)) return false;
    i += len;
  }
  return true;
}

void appendUtf8(std::string& out, uint32_t cp) {
  if (cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) cp = 0xfffd;
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xc0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xe0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  } else {
    out += static_cast<char>(0xf0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
    out += static_cast<char>(0x80 | (cp & 0x3f));
  }
}

std::u16string utf8ToUtf16(std::string_view text) {
  std::u16string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    uint32_t cp;
    size_t len;
    if (!decodeUtf8(text, i, &cp, &len)) {
      cp = 0xfffd;
      // Moving on by one byte lets a valid sequence right after the bad byte still be decoded.
      len = 1;
    }
    if (cp >= 0x10000) {
      // U+1F600 leaves 0xF600: its upper bits 0x3D give D83D, its lower ten 0x200 give DE00.
      cp -= 0x10000;
      out += static_cast<char16_t>(0xd800 | (cp >> 10));
      out += static_cast<char16_t>(0xdc00 | (cp & 0x3ff));
    } else {
      out += static_cast<char16_t>(cp);
    }
    i += len;
  }
  return out;
}

std::string utf16ToUtf8(std::u16string_view text) {
  std::string out;
  // Enough for the worst case: three bytes for a single unit, four for a pair.
  out.reserve(text.size() * 3);
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t u = text[i];
    if (u >= 0xd800 && u <= 0xdbff && i + 1 < text.size() && text[i + 1] >= 0xdc00 &&
        text[i + 1] <= 0xdfff) {
      u = 0x10000 + ((u - 0xd800) << 10) + (text[i + 1] - 0xdc00);
      ++i;
    } else if (u >= 0xd800 && u <= 0xdfff) {
      u = 0xfffd;
    }
    appendUtf8(out, u);
  }
  return out;
}

}  // namespace base
