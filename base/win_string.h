// UTF-8 <-> UTF-16 for the Windows side of the platform seams. Only the
// *_win32.cpp files include this: wchar_t is 16 bits wide there.
#pragma once

#include <string>
#include <string_view>

#include "base/utf.h"

namespace base {

inline std::wstring widen(std::string_view text) {
  std::u16string u = utf8ToUtf16(text);
  return std::wstring(u.begin(), u.end());
}

inline std::string narrow(std::wstring_view text) {
  return utf16ToUtf8(std::u16string(text.begin(), text.end()));
}

// The "\\?\" form of a path's full path: no MAX_PATH limit and no further
// interpretation by the system. Device paths ("\\.\NUL") and paths already
// in that form are left alone; UNC paths become "\\?\UNC\server\share".
// When the full path cannot be had, the path is returned as it is.
std::wstring longPath(const std::string& path);

}  // namespace base
