// Windows has no immutable flag; a running executable or a file opened
// without sharing is what cannot be replaced there.
#include "testing/files.h"

namespace testsupport {

std::string setImmutable(const std::string& path, bool immutable) {
  return immutable ? "no immutable flag on Windows: " + path : "";
}

}  // namespace testsupport
