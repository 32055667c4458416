/*
 * Joins folders fixed at compile time with relative paths, and lets a non-empty PM_PWSH override
 * the built-in PowerShell path.
 */
#include "testing/locations.h"

#include <cstdlib>

namespace testsupport {

std::string sourcePath(const std::string& relative) { return std::string(PM_SOURCE_DIR) + "/" + relative; }

std::string buildPath(const std::string& relative) { return std::string(PM_BINARY_DIR) + "/" + relative; }

std::string pwshPath() {
  const char* fromEnv = std::getenv("PM_PWSH");
  return fromEnv != nullptr && *fromEnv != '\0' ? fromEnv : PM_PWSH_DEFAULT;
}

}  // namespace testsupport
