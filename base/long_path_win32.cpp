// The one place that builds the "\\?\" form of a path.
#include <windows.h>

#include "base/win_string.h"

namespace base {

std::wstring longPath(const std::string& path) {
  std::wstring w = widen(path);
  if (w.starts_with(L"\\\\?\\") || w.starts_with(L"\\\\.\\")) return w;
  std::wstring in = w.empty() ? L"." : w;
  DWORD need = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (need == 0) return w;
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(in.c_str(), need, full.data(), nullptr);
  // The sizing call counts the terminating null and the second does not, so success gives got
  // below need; anything else returns the path without the prefix.
  if (got == 0 || got >= need) return w;
  full.resize(got);
  if (full.starts_with(L"\\\\?\\") || full.starts_with(L"\\\\.\\")) return full;
  // \\server\share becomes \\?\UNC\server\share, the two leading backslashes dropped.
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace base
