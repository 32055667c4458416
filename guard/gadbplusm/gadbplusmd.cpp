/*
 * Builds and writes a trace line only while the switch is on; otherwise debugLog costs one relaxed
 * load.
 */
#include "guard/gadbplusm/gadbplusmd.h"

#include <string>

#include "guard/log_stream.h"

namespace gadbplusm {

std::atomic<bool> debugFlag{false};

void debugLog(std::string_view msg) {
  if (!debugFlag.load(std::memory_order_relaxed)) return;
  std::string line = "[DEBUG] [gadbplus] ";
  line += msg;
  logstream::output(line);
}

}  // namespace gadbplusm
