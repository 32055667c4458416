// The system-folder loader, with the real loader and with a stand-in that
// refuses LOAD_LIBRARY_SEARCH_SYSTEM32 the way Windows 7 without its loader
// update does.
#include "updater/system_library_win32.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/handle_traits_win32.h"

namespace {

std::wstring systemFolder() {
  wchar_t dir[MAX_PATH + 1];
  UINT n = GetSystemDirectoryW(dir, MAX_PATH + 1);
  return std::wstring(dir, n);
}

std::wstring lower(std::wstring s) {
  for (wchar_t& c : s) c = towlower(c);
  return s;
}

std::wstring fileOf(HMODULE module) {
  wchar_t path[MAX_PATH + 1] = {};
  GetModuleFileNameW(module, path, MAX_PATH + 1);
  return path;
}

TEST(SystemLibrary, LoadsFromTheSystemFolder) {
  for (const wchar_t* name : {L"comctl32.dll", L"kernel32.dll"}) {
    base::ScopedModule module(updater::loadSystemLibrary(name));
    ASSERT_TRUE(module) << GetLastError();
    EXPECT_EQ(lower(fileOf(module.get())), lower(systemFolder() + L"\\" + name));
  }
}

// Only ERROR_INVALID_PARAMETER, the answer of a loader that does not know
// the flag, leads to the load by full path; any other failure stands.
TEST(SystemLibrary, FallsBackToTheFullPathOnlyWhenTheFlagIsRefused) {
  struct Call {
    std::wstring name;
    DWORD flags;
  };
  struct Case {
    DWORD firstError;
    bool loaded;
    size_t calls;
  };
  const Case cases[] = {
      {ERROR_INVALID_PARAMETER, true, 2},
      {ERROR_MOD_NOT_FOUND, false, 1},
      {ERROR_ACCESS_DENIED, false, 1},
  };
  for (const Case& c : cases) {
    std::vector<Call> calls;
    auto loader = [&](const wchar_t* name, DWORD flags) -> HMODULE {
      calls.push_back({name, flags});
      if (flags & LOAD_LIBRARY_SEARCH_SYSTEM32) {
        SetLastError(c.firstError);
        return nullptr;
      }
      return LoadLibraryExW(name, nullptr, flags);
    };
    base::ScopedModule module(updater::loadSystemLibrary(L"comctl32.dll", loader));
    EXPECT_EQ(module.isValid(), c.loaded) << c.firstError;
    ASSERT_EQ(calls.size(), c.calls) << c.firstError;
    EXPECT_EQ(calls[0].name, L"comctl32.dll");
    EXPECT_EQ(calls[0].flags, static_cast<DWORD>(LOAD_LIBRARY_SEARCH_SYSTEM32));
    if (c.calls == 2) {
      EXPECT_EQ(lower(calls[1].name), lower(systemFolder() + L"\\comctl32.dll"));
      EXPECT_EQ(calls[1].flags, static_cast<DWORD>(LOAD_WITH_ALTERED_SEARCH_PATH));
      EXPECT_EQ(lower(fileOf(module.get())), lower(systemFolder() + L"\\comctl32.dll"));
    }
  }
}

}  // namespace
