// The Win32 progress window. The executable carries no manifest, so this is
// the classic (version 5) progress bar and the window is not DPI aware; only
// the font follows the screen's DPI.
#include <windows.h>
#include <commctrl.h>

#include <string>

#include "base/format.h"
#include "base/handle_traits_win32.h"
#include "base/utf.h"
#include "updater/lang.h"
#include "updater/system_library_win32.h"
#include "updater/ui.h"
#include "updater/ui_state.h"

namespace updater {

namespace {

constexpr wchar_t kClassName[] = L"PalomirUpdaterClass";
constexpr DWORD kWindowStyle = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU;  // 0x00C80000
constexpr int kClientWidth = 460;
constexpr int kClientHeight = 190;
constexpr DWORD kLabelStyle = SS_CENTER | SS_NOPREFIX;
constexpr DWORD kBarStyle = PBS_SMOOTH;

// UI thread only.
HWND statusLabel = nullptr;
HWND progressBar = nullptr;
HWND percentLabel = nullptr;
base::ScopedFont uiFont;
// What the controls show since the last update: an update of the same
// values (thousands of files give a hundred percentages) repaints nothing.
int64_t shownProgress = -1;
std::string shownText;
bool textShown = false;

std::wstring toWide(std::string_view text) {
  std::u16string u = base::utf8ToUtf16(text);
  return std::wstring(u.begin(), u.end());
}

// comctl32 is not one of the system's known DLLs, so a copy lying in the
// application folder would win a plain import. Load it from the system
// directory only; loading it also registers "msctls_progress32".
void initCommonControls() {
  HMODULE comctl = loadSystemLibrary(L"comctl32.dll");
  if (!comctl) return;
  using InitFn = void(WINAPI*)();
  auto init = reinterpret_cast<InitFn>(
      reinterpret_cast<void*>(GetProcAddress(comctl, "InitCommonControls")));
  if (init) init();
  // The library stays loaded: the progress bar's class lives in it.
}

HWND createControl(HWND parent, const wchar_t* className, const wchar_t* text, DWORD style, int x,
                   int y, int width, int height, HFONT font) {
  HWND control = CreateWindowExW(0, className, text, style | WS_CHILD | WS_VISIBLE, x, y, width,
                                 height, parent, nullptr, nullptr, nullptr);
  if (control && font) SendMessageW(control, WM_SETFONT, reinterpret_cast<WPARAM>(font), 1);
  return control;
}

HFONT createUIFont() {
  // Without a screen context the DPI reads as 0, giving height 0: the
  // system's default font height.
  const int dpi = GetDeviceCaps(base::ScopedScreenDc(GetDC(nullptr)).get(), LOGPIXELSY);

  LOGFONTW lf{};
  lf.lfHeight = -MulDiv(14, dpi, 96);
  lf.lfWeight = FW_NORMAL;
  lf.lfCharSet = DEFAULT_CHARSET;
  lf.lfQuality = CLEARTYPE_QUALITY;
  lf.lfPitchAndFamily = VARIABLE_PITCH | FF_SWISS;
  lstrcpynW(lf.lfFaceName, L"Segoe UI", LF_FACESIZE);
  HFONT font = CreateFontIndirectW(&lf);
  if (!font) font = static_cast<HFONT>(GetStockObject(DEFAULT_GUI_FONT));
  uiFont = base::ScopedFont(font);
  return font;
}

void showPendingUpdate() {
  const uistate::PendingUpdate update = uistate::takePendingUpdate();
  // Controls are touched only after the lock is released.
  if (update.progress >= 0 && update.progress <= 100 && update.progress != shownProgress) {
    SendMessageW(progressBar, PBM_SETPOS, static_cast<WPARAM>(update.progress), 0);
    SetWindowTextW(percentLabel, toWide(base::format("%d%%", update.progress)).c_str());
    shownProgress = update.progress;
  }
  // A text with a zero character cannot be passed on whole; the status
  // line then keeps what it shows.
  if (update.text.find('\0') == std::string::npos && !(textShown && update.text == shownText)) {
    SetWindowTextW(statusLabel, toWide(update.text).c_str());
    shownText = update.text;
    textShown = true;
  }
}

LRESULT CALLBACK wndProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_DESTROY:
      uistate::windowDestroyed();
      (void)uiFont.close();
      PostQuitMessage(0);
      return 0;
    case WM_CLOSE:
      DestroyWindow(hwnd);
      return 0;
    case uistate::kUiUpdateMessage:
      showPendingUpdate();
      return 0;
    default:
      return DefWindowProcW(hwnd, message, wParam, lParam);
  }
}

// The address the system calls; made once and placed in the window class.
const WNDPROC wndProcCallback = wndProc;

}  // namespace

namespace uistate {

bool platformPostUpdate(WindowHandle window) {
  return PostMessageW(reinterpret_cast<HWND>(window), kUiUpdateMessage, 0, 0) != 0;
}

void platformPostClose(WindowHandle window) {
  PostMessageW(reinterpret_cast<HWND>(window), WM_CLOSE, 0, 0);
}

void platformValuesStored(int64_t, const std::string&) {}

}  // namespace uistate

base::Error createUpdaterWindow(const std::string& title) {
  initCommonControls();
  HINSTANCE module = GetModuleHandleW(nullptr);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  wc.style = 0;
  wc.lpfnWndProc = wndProcCallback;
  wc.hInstance = module;
  wc.hCursor = LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
  wc.lpszClassName = kClassName;
  // Registered once per process; a second registration fails harmlessly.
  RegisterClassExW(&wc);

  RECT rect{0, 0, kClientWidth, kClientHeight};
  AdjustWindowRectEx(&rect, kWindowStyle, FALSE, 0);
  const int width = rect.right - rect.left;
  const int height = rect.bottom - rect.top;
  const int x = (GetSystemMetrics(SM_CXSCREEN) - width) / 2;
  const int y = (GetSystemMetrics(SM_CYSCREEN) - height) / 2;

  HWND window = CreateWindowExW(0, kClassName, toWide(title).c_str(), kWindowStyle, x, y, width,
                                height, nullptr, nullptr, module, nullptr);
  if (!window) return base::Error::New("创建窗口失败", GetLastError());
  uistate::windowCreated(reinterpret_cast<uistate::WindowHandle>(window));

  HFONT font = createUIFont();
  statusLabel = createControl(window, L"STATIC", toWide(t("updater.preparing")).c_str(),
                              kLabelStyle, 20, 20, 420, 40, font);
  progressBar = createControl(window, PROGRESS_CLASSW, nullptr, kBarStyle, 30, 75, 400, 25, font);
  SendMessageW(progressBar, PBM_SETRANGE32, 0, 100);
  percentLabel = createControl(window, L"STATIC", L"0%", kLabelStyle, 20, 115, 420, 30, font);
  shownProgress = -1;  // the first update is shown whatever it holds
  textShown = false;

  ShowWindow(window, SW_SHOWNORMAL);
  UpdateWindow(window);
  return base::Error();
}

void messageLoop() {
  MSG msg;
  for (;;) {
    const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
    if (got == 0 || got == -1) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

}  // namespace updater
