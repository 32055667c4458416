// The native stand-in for the progress window. It keeps what the Win32
// window would show and a record of every report, so that tests can run
// the whole update flow without a display. Native builds only.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace updater::headless {

// What the window shows right now and what it went through.
struct WindowView {
  bool exists = false;        // created and not yet destroyed
  std::string title;
  std::string statusText;     // the status line
  int64_t barPosition = 0;    // the progress bar
  std::string percentText;    // the percentage line
  // Every (progress, text) pair that postUIUpdate stored, in call order.
  std::vector<std::pair<int64_t, std::string>> posted;
  // Every pair the window actually handled; coalescing may skip some.
  std::vector<std::pair<int64_t, std::string>> shown;
  int updateMessagesQueued = 0;      // update messages waiting in the queue
  int mostUpdateMessagesQueued = 0;  // the most that ever waited at once
};

WindowView view();

// Forgets everything: no window, empty records, no injected failures.
void reset();

// Makes the next createUpdaterWindow fail as if the system refused.
void failWindowCreation(bool fail);

// Makes posting the update message fail, as PostMessageW can.
void failUpdatePosts(bool fail);

// The user's close button: queues a close request for the window.
void closeByUser();

// Handles the messages queued so far without waiting for more; returns
// false once the window has been destroyed. For tests that drive the UI
// thread step by step instead of running messageLoop().
bool pumpPending();

}  // namespace updater::headless
