#include <windows.h>

#include "updater/lang.h"
#include "updater/system_library_win32.h"

namespace updater {

std::string getSystemLang() {
  // Bound at each call from the system directory only, so a kernel32.dll
  // lying in the application folder is never the one asked.
  HMODULE kernel = loadSystemLibrary(L"kernel32.dll");
  if (!kernel) return langIDToCode(0);
  using GetLangFn = LANGID(WINAPI*)();
  auto getLang = reinterpret_cast<GetLangFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel, "GetUserDefaultUILanguage")));
  const LANGID id = getLang ? getLang() : 0;
  FreeLibrary(kernel);
  return langIDToCode(id);
}

}  // namespace updater
