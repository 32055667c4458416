/*
 * Compares MD5 digests, written as upper-case hex, with known values. Inputs go through md5Bytes()
 * in one call and also through an Md5 object in pieces, which exercises the buffering between
 * update() calls.
 */
#include "updater/md5.h"

#include <gtest/gtest.h>

#include "base/format.h"

namespace updater {
namespace {

TEST(Md5, Rfc1321VectorsWholeAndInPieces) {
  const std::pair<std::string, std::string> cases[] = {
      {"", "D41D8CD98F00B204E9800998ECF8427E"},
      {"a", "0CC175B9C0F1B6A831C399E269772661"},
      {"abc", "900150983CD24FB0D6963F7D28E17F72"},
      {"message digest", "F96B697D7CB7938D525A2F31AAF161D0"},
      {"abcdefghijklmnopqrstuvwxyz", "C3FCD3D76192E4007DFB496CCA67E13B"},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "D174AB98D277D9F5A5611C2C9F419D9F"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57EDF4A22BE3C955AC49DA2E2107B67A"},
  };
  for (const auto& [input, digest] : cases) {
    EXPECT_EQ(base::hexUpper(md5Bytes(input)), digest) << input;
    // The same text fed in uneven pieces across the 64-byte blocks.
    for (size_t piece : {1u, 7u, 63u, 65u}) {
      // A fresh object for each piece size, since finish() ends its use. With 80 bytes, pieces of
      // 63 leave one byte to fill the block, and pieces of 65 overrun it by one.
      Md5 md5;
      for (size_t pos = 0; pos < input.size(); pos += piece) md5.update(std::string_view(input).substr(pos, piece));
      auto d = md5.finish();
      EXPECT_EQ(base::hexUpper(std::string(reinterpret_cast<const char*>(d.data()), 16)), digest) << piece;
    }
  }
}

TEST(Md5, LengthsAroundThePaddingBoundary) {
  // 55, 56 and 64 bytes put the length field in the same or the next block.
  EXPECT_EQ(base::hexUpper(md5Bytes(std::string(55, 'a'))), "EF1772B6DFF9A122358552954AD0DF65");
  // Padding needs at least 9 bytes, one marker and eight of length: 55 + 9 fills 64 exactly, while
  // 56 + 9 spills into a second block.
  EXPECT_EQ(base::hexUpper(md5Bytes(std::string(56, 'a'))), "3B0C8AC703F828B04C6C197006D17218");
  EXPECT_EQ(base::hexUpper(md5Bytes(std::string(64, 'a'))), "014842D480B571495A4A0363793F7367");
}

}  // namespace
}  // namespace updater
