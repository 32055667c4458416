// The progress window: a status line, a bar from 0 to 100 and a percentage
// line. It belongs to the main (UI) thread, which creates it and runs the
// message loop; the update task reports through postUIUpdate and ends it
// with destroyWindow. On Windows this is a Win32 window; natively a headless
// stand-in records what the window would show (see ui_headless.h).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "updater/lang.h"

namespace updater {

// Creates and shows the window with the status t("updater.preparing"), the
// bar at 0 and "0%". UI thread only. Error "创建窗口失败" when the window
// cannot be created.
base::Error createUpdaterWindow(const std::string& title);

// Runs the UI thread's message loop until the window has been destroyed.
void messageLoop();

// Asks the window to close. Any thread; does not wait; nothing happens when
// there is no window.
void destroyWindow();

// Stores the progress and the text that `makeText` builds, and makes sure
// one update message is queued for the window. Any thread; never waits for
// the UI thread. With no window nothing is stored and the text is not built.
void postUIText(int64_t progress, const std::function<std::string()>& makeText);

// Shows t(key, args...) on the status line; a progress of 0 to 100 also
// moves the bar and the percentage line, other values leave them alone.
template <class... Args>
void postUIUpdate(int64_t progress, std::string_view key, const Args&... args) {
  postUIText(progress, [&] { return t(key, args...); });
}

}  // namespace updater
