/*
 * Folds letter case by code point arithmetic instead of a full table. simpleFold does the mapping;
 * equalFold compares two texts through it without building strings, while foldCase writes a folded
 * copy that can serve as a map key. Both walk UTF-8 by decoded lengths and step over an
 * undecodable byte singly.
 */
#include "updater/case_fold.h"

#include "base/utf.h"

namespace updater {

namespace {

bool in(uint32_t c, uint32_t lo, uint32_t hi) { return c >= lo && c <= hi; }

// Ranges where an upper-case letter and its lower-case partner alternate.
uint32_t foldAlternating(uint32_t c, uint32_t lo, uint32_t hi, bool upperIsEven) {
  // 0 stands for "outside this range", so the caller tries the next one; a character inside it
  // never gives 0.
  if (!in(c, lo, hi)) return 0;
  bool even = (c % 2) == 0;
  return even == upperIsEven ? c + 1 : c;
}

}  // namespace

uint32_t simpleFold(uint32_t c) {
  if (c < 0x80) return in(c, 'A', 'Z') ? c + 32 : c;
  // 0xD7 is the multiplication sign; adding 32 would make it equal to the division sign, 0xF7.
  if (in(c, 0xC0, 0xDE) && c != 0xD7) return c + 32;
  switch (c) {
    case 0xB5: return 0x3BC;   // micro sign
    case 0x178: return 0xFF;
    case 0x17F: return 's';    // long s
    case 0x212A: return 'k';   // Kelvin sign
    case 0x212B: return 0xE5;  // Angstrom sign
    case 0x3C2: return 0x3C3;  // final sigma
    case 0x386: return 0x3AC;
    case 0x38C: return 0x3CC;
    // These must return before the ranges below: 0x130 is even and would otherwise fold to 0x131.
    case 0x130: case 0x131: case 0x138: case 0x149: return c;
    default: break;
  }
  if (uint32_t f = foldAlternating(c, 0x100, 0x137, true)) return f;
  // Here capitals are odd: 0x139 gives 0x13A, and 0x13A stays.
  if (uint32_t f = foldAlternating(c, 0x139, 0x148, false)) return f;
  if (uint32_t f = foldAlternating(c, 0x14A, 0x177, true)) return f;
  if (uint32_t f = foldAlternating(c, 0x179, 0x17E, false)) return f;
  if (in(c, 0x388, 0x38A)) return c + 37;
  if (in(c, 0x38E, 0x38F)) return c + 63;
  if (in(c, 0x391, 0x3AB) && c != 0x3A2) return c + 32;
  if (in(c, 0x400, 0x40F)) return c + 80;
  if (in(c, 0x410, 0x42F)) return c + 32;
  if (uint32_t f = foldAlternating(c, 0x460, 0x481, true)) return f;
  if (uint32_t f = foldAlternating(c, 0x48A, 0x4BF, true)) return f;
  if (uint32_t f = foldAlternating(c, 0x4D0, 0x52F, true)) return f;
  if (in(c, 0x531, 0x556)) return c + 48;
  if (uint32_t f = foldAlternating(c, 0x1E00, 0x1E95, true)) return f;
  if (uint32_t f = foldAlternating(c, 0x1EA0, 0x1EFF, true)) return f;
  if (in(c, 0xFF21, 0xFF3A)) return c + 32;
  return c;
}

bool equalFold(std::string_view a, std::string_view b) {
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    uint32_t ca, cb;
    size_t la, lb;
    bool va = base::decodeUtf8(a, i, &ca, &la);
    bool vb = base::decodeUtf8(b, j, &cb, &lb);
    if (!va || !vb) {
      if (va != vb || a[i] != b[j]) return false;
      ++i;
      ++j;
      continue;
    }
    if (ca != cb && simpleFold(ca) != simpleFold(cb)) return false;
    // The lengths can differ for equal characters: the Kelvin sign takes three bytes, "k" one.
    i += la;
    j += lb;
  }
  return i == a.size() && j == b.size();
}

std::string foldCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint32_t c;
    size_t length;
    if (!base::decodeUtf8(text, i, &c, &length)) {
      out += text[i++];
      continue;
    }
    base::appendUtf8(out, simpleFold(c));
    i += length;
  }
  return out;
}

}  // namespace updater
