// The GBK table against Windows' own converter for code page 936, on every
// single byte and every byte pair. Where the converter refuses the input
// (MB_ERR_INVALID_CHARS), the decoder gives U+FFFD for as many characters
// as the converter yields without the flag: both take a lead byte and any
// non-NUL byte after it as one unit.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/utf.h"
#include "updater/archive/zip_name.h"

namespace ziparchive {
namespace {

std::string systemDecode(const std::string& in) {
  wchar_t out[8];
  int n = MultiByteToWideChar(936, MB_ERR_INVALID_CHARS, in.data(), int(in.size()), out, 8);
  if (n > 0) return base::utf16ToUtf8(std::u16string(out, out + n));
  n = MultiByteToWideChar(936, 0, in.data(), int(in.size()), out, 8);
  // Refused: each default character becomes U+FFFD, the rest stays.
  std::string result;
  for (int i = 0; i < n; ++i) {
    bool refusedUnit = out[i] == L'?' || out[i] == 0xF8F5;
    base::appendUtf8(result, refusedUnit ? 0xFFFD : uint32_t(out[i]));
  }
  return result;
}

TEST(ZipNameConverterTest, MatchesMultiByteToWideChar) {
  int mismatches = 0;
  for (int b = 0; b < 256; ++b) {
    std::string raw(1, char(b));
    if (decodeGbk(raw) != systemDecode(raw) && ++mismatches < 10) ADD_FAILURE() << std::hex << b;
  }
  for (int pair = 0x8100; pair <= 0xFEFF; ++pair) {
    std::string raw{char(pair >> 8), char(pair & 0xFF)};
    if (decodeGbk(raw) != systemDecode(raw) && ++mismatches < 10) ADD_FAILURE() << std::hex << pair;
  }
  EXPECT_EQ(mismatches, 0);
}

}  // namespace
}  // namespace ziparchive
