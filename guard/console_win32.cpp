#include <windows.h>

#include <mutex>

#include "base/utf.h"
#include "guard/console.h"

namespace guard::console {

namespace {

// One lock for both streams: they often share one console, where the lines
// of different threads must not mix.
std::mutex& writeLock() {
  static std::mutex* mu = new std::mutex;
  return *mu;
}

void writeTo(DWORD which, std::string_view utf8) {
  std::lock_guard<std::mutex> lock(writeLock());
  HANDLE out = GetStdHandle(which);
  if (out == nullptr || out == INVALID_HANDLE_VALUE) return;
  DWORD mode = 0;
  if (GetConsoleMode(out, &mode)) {
    std::u16string wide = base::utf8ToUtf16(utf8);
    const wchar_t* p = reinterpret_cast<const wchar_t*>(wide.data());
    DWORD left = static_cast<DWORD>(wide.size());
    while (left > 0) {
      DWORD written = 0;
      if (!WriteConsoleW(out, p, left, &written, nullptr) || written == 0) return;
      p += written;
      left -= written;
    }
    return;
  }
  const char* p = utf8.data();
  DWORD left = static_cast<DWORD>(utf8.size());
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(out, p, left, &written, nullptr) || written == 0) return;
    p += written;
    left -= written;
  }
}

}  // namespace

void writeStdout(std::string_view utf8) { writeTo(STD_OUTPUT_HANDLE, utf8); }

void writeStderr(std::string_view utf8) { writeTo(STD_ERROR_HANDLE, utf8); }

void hideWindow() {
  // Looked up by name: the console window functions are not present on
  // every Windows edition, and a missing one must not stop the program.
  HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
  if (kernel == nullptr) return;
  using GetConsoleWindowFn = HWND(WINAPI*)();
  auto getConsoleWindow =
      reinterpret_cast<GetConsoleWindowFn>(reinterpret_cast<void*>(GetProcAddress(kernel, "GetConsoleWindow")));
  if (getConsoleWindow == nullptr) return;
  HWND window = getConsoleWindow();
  if (window == nullptr) return;
  HMODULE user = LoadLibraryW(L"user32.dll");
  if (user == nullptr) return;
  using ShowWindowFn = BOOL(WINAPI*)(HWND, int);
  auto showWindow =
      reinterpret_cast<ShowWindowFn>(reinterpret_cast<void*>(GetProcAddress(user, "ShowWindow")));
  if (showWindow != nullptr) showWindow(window, SW_HIDE);
}

}  // namespace guard::console
