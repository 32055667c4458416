// The GBK table against glibc's iconv. The two agree on every pair except
// the user-defined areas, which Windows maps to private-use characters
// (U+E000..U+E765 and on) and glibc refuses.
#include <gtest/gtest.h>
#include <iconv.h>

#include <cstdint>

#include "base/utf.h"
#include "updater/archive/zip_name.h"

namespace ziparchive {
namespace {

// One character through iconv, or "" when it refuses the bytes.
std::string iconvCp936(const std::string& in) {
  iconv_t cd = iconv_open("UTF-8", "CP936");
  if (cd == (iconv_t)-1) return "?";
  std::string src = in, out(16, '\0');
  char* ip = src.data();
  char* op = out.data();
  size_t il = src.size(), ol = out.size();
  size_t rc = iconv(cd, &ip, &il, &op, &ol);
  iconv_close(cd);
  if (rc == size_t(-1) || il != 0) return "";
  out.resize(out.size() - ol);
  return out;
}

TEST(ZipNameConverterTest, MatchesIconvOutsideTheUserDefinedAreas) {
  int privateUse = 0, mismatches = 0;
  for (int lead = 0x81; lead <= 0xFE; ++lead) {
    for (int trail = 0x40; trail <= 0xFE; ++trail) {
      if (trail == 0x7F) continue;
      std::string raw{char(lead), char(trail)};
      std::string ours = decodeGbk(raw), theirs = iconvCp936(raw);
      if (ours == theirs) continue;
      uint32_t cp = 0;
      size_t len = 0;
      if (theirs.empty() && base::decodeUtf8(ours, 0, &cp, &len) && cp >= 0xE000 && cp <= 0xF8FF) {
        ++privateUse;
      } else if (++mismatches < 10) {
        ADD_FAILURE() << std::hex << lead << " " << trail << ": " << ours << " vs " << theirs;
      }
    }
  }
  EXPECT_EQ(mismatches, 0);
  EXPECT_EQ(privateUse, 2149);
  for (int b = 0; b < 0x81; ++b) EXPECT_EQ(decodeGbk(std::string(1, char(b))), iconvCp936(std::string(1, char(b))));
}

}  // namespace
}  // namespace ziparchive
