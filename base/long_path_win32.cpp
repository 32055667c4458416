// The one place that builds the "\\?\" form of a path.
#include <windows.h>

#include "base/win_string.h"

namespace base {

std::wstring longPath(const std::string& path) {
  std::wstring w = widen(path);
  auto startsWith = [](const std::wstring& s, const wchar_t* prefix) {
    return s.rfind(prefix, 0) == 0;
  };
  if (startsWith(w, L"\\\\?\\") || startsWith(w, L"\\\\.\\")) return w;
  std::wstring in = w.empty() ? L"." : w;
  DWORD need = GetFullPathNameW(in.c_str(), 0, nullptr, nullptr);
  if (need == 0) return w;
  std::wstring full(need, L'\0');
  DWORD got = GetFullPathNameW(in.c_str(), need, full.data(), nullptr);
  if (got == 0 || got >= need) return w;
  full.resize(got);
  if (startsWith(full, L"\\\\?\\") || startsWith(full, L"\\\\.\\")) return full;
  if (startsWith(full, L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

}  // namespace base
