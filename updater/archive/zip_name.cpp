#include "updater/archive/zip_name.h"

#include <cstdint>

#include "base/utf.h"

namespace ziparchive {

namespace {

#include "updater/archive/gbk_table.inc"

constexpr uint32_t kReplacement = 0xFFFD;

// Lead bytes 0x81..0xFE; trail bytes 0x40..0x7E and 0x80..0xFE.
int trailIndex(unsigned char trail) {
  if (trail >= 0x40 && trail <= 0x7E) return trail - 0x40;
  if (trail >= 0x80 && trail <= 0xFE) return trail - 0x41;
  return -1;
}

}  // namespace

std::string decodeGbk(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 3 / 2);
  for (size_t i = 0; i < bytes.size();) {
    auto b = static_cast<unsigned char>(bytes[i]);
    if (b < 0x80) {
      out.push_back(char(b));
      ++i;
    } else if (b == 0x80) {
      base::appendUtf8(out, 0x20AC);  // code page 936's euro sign
      ++i;
    } else if (b == 0xFF) {
      base::appendUtf8(out, kReplacement);
      ++i;
    } else if (i + 1 == bytes.size() || bytes[i + 1] == '\0') {
      // A lead byte at the end, or before a NUL, stands alone.
      base::appendUtf8(out, kReplacement);
      ++i;
    } else {
      // Windows' converter takes a lead byte and whatever follows as one
      // unit, so an invalid pair becomes one U+FFFD, not two characters.
      int t = trailIndex(static_cast<unsigned char>(bytes[i + 1]));
      uint16_t unit = t < 0 ? 0 : kGbkTable[(b - 0x81) * 190 + t];
      base::appendUtf8(out, unit == 0 ? kReplacement : unit);
      i += 2;
    }
  }
  return out;
}

std::string decodeZipFileName(std::string_view raw) {
  if (base::isValidUtf8(raw)) return std::string(raw);
  std::string decoded = decodeGbk(raw);
  // The table holds no surrogates, so this never fails; the stored bytes
  // stay the answer should it ever do.
  if (!base::isValidUtf8(decoded)) return std::string(raw);
  return decoded;
}

}  // namespace ziparchive
