// Windows has no immutable flag; a running executable or a file opened
// without sharing is what cannot be replaced there.
#include <windows.h>

#include <gtest/gtest.h>

#include "base/win_string.h"
#include "testing/files.h"

namespace testsupport {

std::string anotherSpellingOf(const std::string& folder) {
  const std::wstring wide = base::widen(folder);
  wchar_t shortName[32768];
  const DWORD n = GetShortPathNameW(wide.c_str(), shortName, 32768);
  EXPECT_TRUE(n > 0 && n < 32768) << "the short name of " << folder << ": error " << GetLastError();
  if (n == 0 || n >= 32768) return "";
  const std::string spelt = base::narrow(std::wstring(shortName, n));
  EXPECT_NE(spelt, folder) << "no short name of its own";
  return spelt == folder ? "" : spelt;
}

std::string setImmutable(const std::string& path, bool immutable) {
  return immutable ? "no immutable flag on Windows: " + path : "";
}

SmallDisk::SmallDisk(const std::string& path, uint64_t) : path_(path), error_("no small disk on Windows") {}
SmallDisk::~SmallDisk() = default;
std::string SmallDisk::shrinkTo(uint64_t) { return error_; }

}  // namespace testsupport
