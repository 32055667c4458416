// The state the update task shares with the window, kept apart from the
// window code so that both the Win32 window and the native stand-in use the
// very same coalescing: at most one update message queued at any time,
// and the window always shows the latest (progress, text) pair.
#pragma once

#include <cstdint>
#include <string>

namespace updater::uistate {

// The private window message that says "new values are pending"
// (WM_APP + 1). It carries no data.
constexpr uint32_t kUiUpdateMessage = 0x8001;

// A window as the platform knows it (an HWND on Windows); 0 is none.
using WindowHandle = uintptr_t;

// Implemented by the platform side (ui_win32.cpp / ui_posix.cpp).
// Queues the update message for the window; false when that failed.
bool platformPostUpdate(WindowHandle window);
// Queues a close request for the window; the result does not matter.
void platformPostClose(WindowHandle window);
// Sees every pair that is stored, under the lock (the native stand-in keeps
// a record of them; the Win32 window has nothing to do).
void platformValuesStored(int64_t progress, const std::string& text);

// The window now exists (UI thread, right after creation).
void windowCreated(WindowHandle window);
// The window is being destroyed (UI thread): later posts find no window.
void windowDestroyed();

struct PendingUpdate {
  int64_t progress = 0;
  std::string text;
};
// Takes the latest pair and allows the next update message (UI thread, on
// the update message).
PendingUpdate takePendingUpdate();

}  // namespace updater::uistate
