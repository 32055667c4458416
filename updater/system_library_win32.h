// Loading a system DLL from the system folder only, so that a DLL of the
// same name lying in the application folder is never the one loaded.
// Windows side only: included by *_win32.cpp files.
#pragma once

#include <windows.h>

#include <functional>

namespace updater {

// LoadLibraryExW as the loader calls it, so tests can stand in for it.
using LibraryLoader = std::function<HMODULE(const wchar_t* name, DWORD flags)>;

// Loads `name` (a bare file name such as L"comctl32.dll") with
// LOAD_LIBRARY_SEARCH_SYSTEM32. Windows 7 without its loader update
// (KB2533623) does not know that flag and fails with
// ERROR_INVALID_PARAMETER; the DLL is then loaded by its full path in the
// system folder. nullptr when it cannot be loaded.
HMODULE loadSystemLibrary(const wchar_t* name, const LibraryLoader& load = {});

}  // namespace updater
