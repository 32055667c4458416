#include "updater/ui_state.h"

#include <mutex>

#include "updater/ui.h"

namespace updater {

namespace {

// uiMutex guards the four values below it. It is held only for short work
// that never waits for the UI thread: posting a message does not wait.
std::mutex uiMutex;
uistate::WindowHandle mainWindow = 0;
int64_t pendingProgress = 0;
std::string pendingText;
bool updatePosted = false;
bool pendingShown = true;  // the window shows the pending values, or a message queued will

}  // namespace

namespace uistate {

void windowCreated(WindowHandle window) {
  std::lock_guard<std::mutex> lock(uiMutex);
  mainWindow = window;
  updatePosted = false;
  pendingShown = false;  // the new window shows its first text
}

void windowDestroyed() {
  std::lock_guard<std::mutex> lock(uiMutex);
  mainWindow = 0;
  updatePosted = false;
}

PendingUpdate takePendingUpdate() {
  std::lock_guard<std::mutex> lock(uiMutex);
  updatePosted = false;
  return PendingUpdate{pendingProgress, pendingText};
}

}  // namespace uistate

void postUIText(int64_t progress, const std::function<std::string()>& makeText) {
  std::lock_guard<std::mutex> lock(uiMutex);
  if (mainWindow == 0) return;
  std::string text = makeText();
  // The same values again (a thousand files give a hundred percentages):
  // the window shows them already, or a message queued will.
  const bool unchanged = pendingShown && progress == pendingProgress && text == pendingText;
  pendingProgress = progress;
  pendingText = std::move(text);
  uistate::platformValuesStored(pendingProgress, pendingText);
  // A message already queued will show these newer values.
  if (updatePosted || unchanged) return;
  updatePosted = true;
  pendingShown = true;
  // When the post fails the values stay pending for the next call.
  if (!uistate::platformPostUpdate(mainWindow)) updatePosted = pendingShown = false;
}

void destroyWindow() {
  std::lock_guard<std::mutex> lock(uiMutex);
  if (mainWindow != 0) uistate::platformPostClose(mainWindow);
}

}  // namespace updater
