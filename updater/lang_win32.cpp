#include <windows.h>

#include "base/handle_traits_win32.h"
#include "updater/lang.h"
#include "updater/system_library_win32.h"

namespace updater {

std::string getSystemLang() {
  // Bound at each call from the system directory only, so a kernel32.dll
  // lying in the application folder is never the one asked.
  base::ScopedModule kernel(loadSystemLibrary(L"kernel32.dll"));
  if (!kernel) return langIDToCode(0);
  using GetLangFn = LANGID(WINAPI*)();
  auto getLang = reinterpret_cast<GetLangFn>(
      reinterpret_cast<void*>(GetProcAddress(kernel.get(), "GetUserDefaultUILanguage")));
  return langIDToCode(getLang ? getLang() : 0);
}

}  // namespace updater
