/*
 * Keeps one set of timings, built on first use, that callers share by reference.
 */
#include "updater/timing.h"

#include <thread>

namespace updater {

ProcedureTiming& procedureTiming() {
  static ProcedureTiming timing;
  return timing;
}

void pauseFor(std::chrono::milliseconds d) {
  if (d.count() > 0) std::this_thread::sleep_for(d);
}

}  // namespace updater
