#include <windows.h>

#include "guard/signals.h"

namespace guard::signals {

namespace {

void (*deliverSignal)(int) = nullptr;

BOOL WINAPI onConsoleEvent(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      deliverSignal(kInterrupt);
      return TRUE;  // handled: the watcher ends the process itself
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      deliverSignal(kTerminate);
      // Returning would let the system end the process at once; waiting
      // here gives the watcher time to log and close the file first.
      Sleep(INFINITE);
      return TRUE;
    default:
      return FALSE;
  }
}

}  // namespace

void install(void (*deliver)(int signal)) {
  deliverSignal = deliver;
  SetConsoleCtrlHandler(onConsoleEvent, TRUE);
}

// A Windows process gets no hang-up; there is nothing to ignore.
void ignoreHangup() {}

}  // namespace guard::signals
