/*
 * Checks decodeZipFileName in two ways. A table of chosen names, one for each decoding rule, says
 * which rule broke when a case fails. A hash over all one-byte and two-byte inputs then covers
 * what the table leaves out, but tells only that some output changed, not which.
 */
#include "updater/archive/zip_name.h"

#include <gtest/gtest.h>

#include <cstdint>

#include "base/utf.h"

namespace ziparchive {
namespace {

TEST(ZipNameTest, DecodesNames) {
  // The NUL case passes its lengths, since a plain literal would stop at the NUL: 3 bytes go in
  // and 5 come out, as U+FFFD takes three bytes in UTF-8.
  struct Case {
    const char* what;
    std::string raw;
    std::string decoded;
  } cases[] = {
      {"ASCII", "bin/app.exe", "bin/app.exe"},
      {"empty", "", ""},
      {"UTF-8 without the flag is kept", "数据/说明.txt", "数据/说明.txt"},
      {"GBK Chinese", "\xD6\xD0\xCE\xC4/\xCB\xB5\xC3\xF7.txt", "中文/说明.txt"},
      {"GBK extension area (GBK/3)", "\x81\x40\x81\x41", "丂丄"},
      {"0x80 is the euro sign", "price\x80.txt", "price€.txt"},
      {"0xFF is no character", "a\xFF" "b", "a\uFFFD" "b"},
      {"lead byte at the end", "\xD6\xD0\xD6", "中\uFFFD"},
      {"lead byte before an invalid trail takes it along", "\xD6\x20x", "\uFFFDx"},
      {"lead byte before a slash takes it along", "\xD6/x", "\uFFFDx"},
      {"lead byte before 0x7F", "\xD6\x7Fx", "\uFFFDx"},
      {"lead byte before 0xFF", "\xD6\xFFx", "\uFFFDx"},
      {"lead byte before NUL stands alone", std::string("\xD6\0x", 3), std::string("\uFFFD\0x", 5)},
      {"user-defined area maps to private use", "\xAA\xA1", "\uE000"},
      {"invalid UTF-8 with a GBK reading", "\xC4\xE3\xBA\xC3", "你好"},
      {"overlong UTF-8 is read as GBK", "\xC0\xAF", "蜡"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(decodeZipFileName(c.raw), c.decoded);
  }
}

// FNV-1a over the decoding of every single byte and every byte pair. The
// same constant is checked by the native and the Windows build, so the two
// decode every such input identically.
uint64_t hashOfAllShortInputs(uint64_t* invalidOutputs) {
  // The hash depends on order: changing the loops or the separator changes the expected constant.
  uint64_t hash = 0xcbf29ce484222325ull;
  auto mix = [&](const std::string& s) {
    for (unsigned char c : s) hash = (hash ^ c) * 0x100000001b3ull;
    hash = (hash ^ 0xFF) * 0x100000001b3ull;  // separator: 0xFF never appears in UTF-8
  };
  for (int b = 0; b < 256; ++b) mix(decodeZipFileName(std::string(1, char(b))));
  // Some pairs are valid UTF-8 and are kept, such as C3 A9; the others take the GBK path.
  for (int pair = 0; pair < 65536; ++pair) {
    std::string raw{char(pair >> 8), char(pair & 0xFF)};
    std::string decoded = decodeZipFileName(raw);
    // Only ever incremented, so the caller must start it at zero.
    if (!base::isValidUtf8(decoded)) ++*invalidOutputs;
    mix(decoded);
  }
  return hash;
}

TEST(ZipNameTest, EveryShortInputDecodesAsOnEveryBuild) {
  uint64_t invalid = 0;
  uint64_t hash = hashOfAllShortInputs(&invalid);
  EXPECT_EQ(invalid, 0u);
  EXPECT_EQ(hash, 0x2a0b90a4610433e9ull) << std::hex << hash;
}

}  // namespace
}  // namespace ziparchive
