/*
 * Cuts paths purely as text, so "/x" gives "", like "x".
 */
#include "base/system_info.h"

namespace base {

std::string directoryOf(const std::string& path) {
  size_t pos = path.find_last_of("\\/");
  if (pos == std::string::npos) return "";
  return path.substr(0, pos);
}

}  // namespace base
