// Prints what an open window of another program shows, for the end-to-end
// tests: the text of each of its controls on a line of its own, and a
// progress bar's position as "progress=<n>". Exits 1 when no window of the
// class is open.
//
// Usage: window_text.exe CLASS
#include "testprog.h"  // windows.h first

#include <commctrl.h>

namespace {

// Another process's controls answer these messages through the system; a
// program that hangs must not hang the test.
LRESULT ask(HWND control, UINT message, WPARAM w, LPARAM l) {
  DWORD_PTR result = 0;
  if (!SendMessageTimeoutW(control, message, w, l, SMTO_ABORTIFHUNG, 5000, &result)) return -1;
  return static_cast<LRESULT>(result);
}

BOOL CALLBACK printControl(HWND control, LPARAM) {
  wchar_t className[64] = {};
  GetClassNameW(control, className, 64);
  std::string line;
  if (lstrcmpiW(className, PROGRESS_CLASSW) == 0) {
    line = "progress=" + std::to_string(ask(control, PBM_GETPOS, 0, 0));
  } else {
    wchar_t text[4096] = {};
    ask(control, WM_GETTEXT, 4096, reinterpret_cast<LPARAM>(text));
    line = testprog::utf8(text);
  }
  testprog::writeOut(line + "\n");
  return TRUE;
}

}  // namespace

int wmain() {
  std::vector<std::wstring> args = testprog::arguments();
  if (args.size() != 2) return 2;
  HWND window = FindWindowW(args[1].c_str(), nullptr);
  if (!window) return 1;
  EnumChildWindows(window, printControl, 0);
  return 0;
}
