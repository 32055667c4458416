#include "updater/system_library_win32.h"

#include <string>

namespace updater {

namespace {

HMODULE loadLibraryEx(const wchar_t* name, DWORD flags) { return LoadLibraryExW(name, nullptr, flags); }

// "<system folder>\<name>"; "" when the system folder cannot be read.
std::wstring systemLibraryPath(const wchar_t* name) {
  wchar_t dir[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
  if (n == 0 || n > MAX_PATH) return L"";
  std::wstring path(dir, n);
  if (path.back() != L'\\') path += L'\\';
  return path + name;
}

}  // namespace

HMODULE loadSystemLibrary(const wchar_t* name, const LibraryLoader& load) {
  const LibraryLoader loader = load ? load : LibraryLoader(loadLibraryEx);
  HMODULE module = loader(name, LOAD_LIBRARY_SEARCH_SYSTEM32);
  if (module || GetLastError() != ERROR_INVALID_PARAMETER) return module;
  const std::wstring path = systemLibraryPath(name);
  if (path.empty()) return nullptr;
  // A full path names the file; the altered search order makes the DLL's
  // own imports resolve from the system folder too, not from ours.
  return loader(path.c_str(), LOAD_WITH_ALTERED_SEARCH_PATH);
}

}  // namespace updater
