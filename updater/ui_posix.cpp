// The headless progress window for native builds. It has a message queue
// like a Win32 thread: posts from any thread go into it, and the UI thread
// takes them in messageLoop() and applies them to the recorded view.
#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "base/format.h"
#include "updater/lang.h"
#include "updater/ui.h"
#include "updater/ui_headless.h"
#include "updater/ui_state.h"

namespace updater {

namespace {

enum class Message { Update, Close };

constexpr uistate::WindowHandle kHeadlessWindow = 1;

// queueMutex plays the part of the system's message queue: it is the only
// lock taken while uiMutex is held.
std::mutex queueMutex;
std::condition_variable queueChanged;
std::deque<Message> queue;
headless::WindowView current;
std::atomic<bool> failCreation{false};
std::atomic<bool> failPosts{false};

void postMessage(Message m) {
  std::lock_guard<std::mutex> lock(queueMutex);
  queue.push_back(m);
  if (m == Message::Update) {
    ++current.updateMessagesQueued;
    if (current.updateMessagesQueued > current.mostUpdateMessagesQueued) {
      current.mostUpdateMessagesQueued = current.updateMessagesQueued;
    }
  }
  queueChanged.notify_all();
}

// The window procedure of the stand-in. Returns false when the window is
// gone (the loop then ends, as WM_QUIT ends it on Windows).
bool handle(Message m) {
  if (m == Message::Close) {
    uistate::windowDestroyed();
    std::lock_guard<std::mutex> lock(queueMutex);
    current.exists = false;
    queue.clear();
    current.updateMessagesQueued = 0;
    return false;
  }
  const uistate::PendingUpdate update = uistate::takePendingUpdate();
  std::lock_guard<std::mutex> lock(queueMutex);
  if (update.progress >= 0 && update.progress <= 100) {
    current.barPosition = update.progress;
    current.percentText = base::format("%d%%", update.progress);
  }
  // Win32 cannot take a text with a zero character; the line keeps its text.
  if (update.text.find('\0') == std::string::npos) current.statusText = update.text;
  current.shown.emplace_back(update.progress, update.text);
  return true;
}

}  // namespace

namespace uistate {

bool platformPostUpdate(WindowHandle) {
  if (failPosts) return false;
  postMessage(Message::Update);
  return true;
}

void platformPostClose(WindowHandle) { postMessage(Message::Close); }

void platformValuesStored(int64_t progress, const std::string& text) {
  std::lock_guard<std::mutex> lock(queueMutex);
  current.posted.emplace_back(progress, text);
}

}  // namespace uistate

base::Error createUpdaterWindow(const std::string& title) {
  if (failCreation) return base::Error::New("创建窗口失败");
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    queue.clear();
    current = headless::WindowView{};
    current.exists = true;
    current.title = title;
    current.statusText = t("updater.preparing");
    current.percentText = "0%";
  }
  uistate::windowCreated(kHeadlessWindow);
  return base::Error();
}

void messageLoop() {
  for (;;) {
    Message m;
    {
      std::unique_lock<std::mutex> lock(queueMutex);
      // With no window and nothing queued no quit can ever come.
      queueChanged.wait(lock, [] { return !queue.empty() || !current.exists; });
      if (queue.empty()) return;
      m = queue.front();
      queue.pop_front();
      // Counted off as it leaves the queue: once taken, a new post may queue
      // the next update while this one is still being applied.
      if (m == Message::Update) --current.updateMessagesQueued;
    }
    if (!handle(m)) return;
  }
}

namespace headless {

WindowView view() {
  std::lock_guard<std::mutex> lock(queueMutex);
  return current;
}

void reset() {
  uistate::windowDestroyed();
  std::lock_guard<std::mutex> lock(queueMutex);
  queue.clear();
  current = WindowView{};
  failCreation = false;
  failPosts = false;
}

void failWindowCreation(bool fail) { failCreation = fail; }
void failUpdatePosts(bool fail) { failPosts = fail; }
void closeByUser() {
  bool exists;
  {
    std::lock_guard<std::mutex> lock(queueMutex);
    exists = current.exists;
  }
  if (exists) postMessage(Message::Close);
}

bool pumpPending() {
  for (;;) {
    Message m;
    {
      std::lock_guard<std::mutex> lock(queueMutex);
      if (queue.empty()) return current.exists;
      m = queue.front();
      queue.pop_front();
      // Counted off as it leaves the queue: once taken, a new post may queue
      // the next update while this one is still being applied.
      if (m == Message::Update) --current.updateMessagesQueued;
    }
    if (!handle(m)) return false;
  }
}

}  // namespace headless

}  // namespace updater
