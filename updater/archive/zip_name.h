// Entry names of ZIP archives: UTF-8 or, from Chinese Windows tools, GBK.
#pragma once

#include <string>
#include <string_view>

namespace ziparchive {

// The name to use for a stored entry name. Valid UTF-8 is kept as it is
// (whatever the archive's UTF-8 flag says); anything else is decoded as
// code page 936 (GBK), with U+FFFD for every byte or pair that is no
// character there. Both builds decode through the same table, so the result
// is the same on Windows and elsewhere.
std::string decodeZipFileName(std::string_view raw);

// Decodes `bytes` as code page 936, one U+FFFD per undecodable byte or pair.
std::string decodeGbk(std::string_view bytes);

}  // namespace ziparchive
