// The real Win32 progress window, created in this process and examined
// through the system: class, style, size, position, the three controls,
// the font, and the update and close messages. Needs a display (the
// end-to-end runner gives it an Xvfb one).
#include <windows.h>
#include <commctrl.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/handle_traits_win32.h"
#include "updater/lang.h"
#include "updater/ui.h"

namespace {

// For a control of this process GetWindowTextW asks the control itself, so this reads labels as
// well as titles. At most 511 characters come back, and the zeroed buffer gives an empty string
// when there is no text.
std::wstring textOf(HWND w) {
  wchar_t buf[512] = {};
  GetWindowTextW(w, buf, 512);
  return buf;
}

std::wstring classOf(HWND w) {
  wchar_t buf[256] = {};
  GetClassNameW(w, buf, 256);
  return buf;
}

// Walks the siblings in z-order. The tests index the result as status line, bar, percentage line,
// the order in which createUpdaterWindow makes them.
std::vector<HWND> childrenOf(HWND parent) {
  std::vector<HWND> out;
  for (HWND c = GetWindow(parent, GW_CHILD); c; c = GetWindow(c, GW_HWNDNEXT)) out.push_back(c);
  return out;
}

// Handles what is queued for this thread without waiting for more.
void pump() {
  MSG msg;
  // The null window handle takes messages for the whole thread, WM_QUIT included. A quit message
  // left behind would end the messageLoop() of a later test at once.
  while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
}

class Win32WindowTest : public ::testing::Test {
 protected:
  void SetUp() override { updater::loadLanguage("en-US"); }
  void TearDown() override {
    // This only posts WM_CLOSE, so the pump below is what really destroys the window and clears
    // the shared window handle. A test that already destroyed its window passes through here
    // without effect.
    updater::destroyWindow();
    pump();
    updater::activeMessages.clear();
  }
};

TEST_F(Win32WindowTest, LayoutFollowsTheWindowTables) {
  ASSERT_TRUE(updater::createUpdaterWindow("Updater 更新").ok());
  HWND w = FindWindowW(L"PalomirUpdaterClass", nullptr);
  ASSERT_NE(w, nullptr);
  EXPECT_EQ(textOf(w), L"Updater 更新");
  // The mask keeps the caption, system menu, sizing frame and minimize/maximize bits: 0x00C00000
  // plus 0x00080000 must be set, the other three clear. Bits outside it, such as WS_VISIBLE, are
  // ignored.
  EXPECT_EQ(GetWindowLongW(w, GWL_STYLE) & 0x00CF0000, 0x00C80000);
  // The system adds WS_EX_WINDOWEDGE to a captioned window by itself, although creation asks for
  // no extended style.
  EXPECT_EQ(GetWindowLongW(w, GWL_EXSTYLE) & ~WS_EX_WINDOWEDGE, 0);
  EXPECT_TRUE(IsWindowVisible(w));

  RECT client;
  GetClientRect(w, &client);
  EXPECT_EQ(client.right - client.left, 460);
  EXPECT_EQ(client.bottom - client.top, 190);
  RECT outer;
  GetWindowRect(w, &outer);
  EXPECT_EQ(outer.left, (GetSystemMetrics(SM_CXSCREEN) - (outer.right - outer.left)) / 2);
  EXPECT_EQ(outer.top, (GetSystemMetrics(SM_CYSCREEN) - (outer.bottom - outer.top)) / 2);

  WNDCLASSEXW wc{};
  wc.cbSize = sizeof(wc);
  ASSERT_TRUE(GetClassInfoExW(GetModuleHandleW(nullptr), L"PalomirUpdaterClass", &wc));
  EXPECT_EQ(wc.style, 0u);
  EXPECT_EQ(reinterpret_cast<INT_PTR>(wc.hbrBackground), COLOR_BTNFACE + 1);
  EXPECT_EQ(wc.hIcon, nullptr);

  const auto kids = childrenOf(w);
  ASSERT_EQ(kids.size(), 3u);
  const struct {
    const wchar_t* cls;
    LONG ownStyle;
    RECT rect;  // x, y, width, height
    const wchar_t* text;
  } want[] = {
      {L"Static", SS_CENTER | SS_NOPREFIX, {20, 20, 420, 40}, L"Preparing update..."},
      {L"msctls_progress32", PBS_SMOOTH, {30, 75, 400, 25}, L""},
      {L"Static", SS_CENTER | SS_NOPREFIX, {20, 115, 420, 30}, L"0%"},
  };
  LOGFONTW lf{};
  for (size_t i = 0; i < kids.size(); ++i) {
    HWND c = kids[i];
    // Compared without case because the labels are created as "STATIC" while the system reports
    // "Static".
    EXPECT_EQ(_wcsicmp(classOf(c).c_str(), want[i].cls), 0) << i;
    const LONG style = GetWindowLongW(c, GWL_STYLE);
    // The low 16 bits belong to the control's class; the general window styles sit above them and
    // are checked next.
    EXPECT_EQ(style & 0xFFFF, want[i].ownStyle) << i;
    EXPECT_EQ(style & (WS_CHILD | WS_VISIBLE), WS_CHILD | WS_VISIBLE) << i;
    RECT r;
    GetWindowRect(c, &r);
    // Turns screen coordinates into client coordinates of the window; the RECT is passed as its
    // two corner points.
    MapWindowPoints(nullptr, w, reinterpret_cast<POINT*>(&r), 2);
    EXPECT_EQ(r.left, want[i].rect.left) << i;
    EXPECT_EQ(r.top, want[i].rect.top) << i;
    EXPECT_EQ(r.right - r.left, want[i].rect.right) << i;
    EXPECT_EQ(r.bottom - r.top, want[i].rect.bottom) << i;
    EXPECT_EQ(textOf(c), want[i].text) << i;
    HFONT font = reinterpret_cast<HFONT>(SendMessageW(c, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr) << i;
    ASSERT_NE(GetObjectW(font, sizeof(lf), &lf), 0) << i;
  }
  const int dpi = GetDeviceCaps(base::ScopedScreenDc(GetDC(nullptr)).get(), LOGPIXELSY);
  // lf still holds the font of the last control in the loop. At 96 DPI the height is -14, at 144
  // DPI -21; the negative sign asks for character height rather than cell height.
  EXPECT_EQ(lf.lfHeight, -MulDiv(14, dpi, 96));
  EXPECT_STREQ(lf.lfFaceName, L"Segoe UI");
  EXPECT_EQ(lf.lfWeight, FW_NORMAL);
  EXPECT_EQ(lf.lfQuality, CLEARTYPE_QUALITY);
  EXPECT_EQ(lf.lfPitchAndFamily, VARIABLE_PITCH | FF_SWISS);

  PBRANGE range{};
  SendMessageW(kids[1], PBM_GETRANGE, 0, reinterpret_cast<LPARAM>(&range));
  EXPECT_EQ(range.iLow, 0);
  EXPECT_EQ(range.iHigh, 100);
}

TEST_F(Win32WindowTest, ReportsFromAnotherThreadCoalesceIntoOneMessage) {
  ASSERT_TRUE(updater::createUpdaterWindow("t").ok());
  HWND w = FindWindowW(L"PalomirUpdaterClass", nullptr);
  ASSERT_NE(w, nullptr);
  pump();
  // Nothing is pumped until the task has ended, so the first report queues the message and the
  // next three only replace the stored pair.
  std::thread task([] {
    updater::postUIUpdate(10, "updater.extracting");
    updater::postUIUpdate(45, "updater.extractProgress", 45);
    updater::postUIUpdate(46, "updater.failed", "a & b");
    updater::postUIUpdate(101, "updater.failed", "a & b");
  });
  task.join();
  // Exactly one update message is waiting for the window.
  MSG msg;
  // The filter removes only the update message (WM_APP + 1) and holds it undispatched, so that it
  // can be counted before the window reacts.
  std::vector<MSG> updates;
  while (PeekMessageW(&msg, w, 0x8001, 0x8001, PM_REMOVE)) updates.push_back(msg);
  ASSERT_EQ(updates.size(), 1u);
  DispatchMessageW(&updates[0]);

  const auto kids = childrenOf(w);
  ASSERT_EQ(kids.size(), 3u);
  EXPECT_EQ(textOf(kids[0]), L"Update failed: a & b");
  // Only the last pair is shown. Its progress (101) is out of range, so the
  // bar and the percentage keep their start values: 10, 45 and 46 never
  // reached the screen.
  EXPECT_EQ(SendMessageW(kids[1], PBM_GETPOS, 0, 0), 0);
  EXPECT_EQ(textOf(kids[2]), L"0%");

  // Dispatching the message above allowed a new one to be queued, so this report reaches the
  // window through the ordinary pump.
  updater::postUIUpdate(45, "updater.extractProgress", 45);
  pump();
  EXPECT_EQ(textOf(kids[0]), L"Extracting update files... 45%");
  EXPECT_EQ(SendMessageW(kids[1], PBM_GETPOS, 0, 0), 45);
  EXPECT_EQ(textOf(kids[2]), L"45%");
}

TEST_F(Win32WindowTest, DestroyWindowEndsTheLoopAndLaterCallsDoNothing) {
  ASSERT_TRUE(updater::createUpdaterWindow("t").ok());
  // A window can be destroyed only by the thread that created it, so the task's call has to travel
  // through the queue. It may arrive before the loop starts and simply waits there.
  std::thread task([] { updater::destroyWindow(); });
  updater::messageLoop();
  task.join();
  EXPECT_EQ(FindWindowW(L"PalomirUpdaterClass", nullptr), nullptr);
  updater::postUIUpdate(5, "updater.extracting");
  updater::destroyWindow();
  MSG msg;
  // The loop has consumed WM_QUIT, and the two calls above found no window to post to, so the
  // queue must be empty.
  EXPECT_FALSE(PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE));
}

}  // namespace
