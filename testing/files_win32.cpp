// Windows has no immutable flag; a running executable or a file opened
// without sharing is what cannot be replaced there.
#include "testing/files.h"

namespace testsupport {

std::string setImmutable(const std::string& path, bool immutable) {
  return immutable ? "no immutable flag on Windows: " + path : "";
}

SmallDisk::SmallDisk(const std::string& path, uint64_t) : path_(path), error_("no small disk on Windows") {}
SmallDisk::~SmallDisk() = default;
std::string SmallDisk::shrinkTo(uint64_t) { return error_; }

}  // namespace testsupport
