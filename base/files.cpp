// The parts of the file seam that need nothing but the seam itself.
#include "base/files.h"

namespace base {

bool pathExists(const std::string& path) { return fileInfo(path).ok(); }

bool isDirectory(const std::string& path) {
  auto info = fileInfo(path);
  return info.ok() && info.value.isDirectory;
}

Result<std::string> readWholeFile(const std::string& path) {
  auto file = openForReading(path);
  if (!file.ok()) return {"", file.err};
  std::string content;
  char buf[8192];
  for (;;) {
    auto n = file.value->read(buf, sizeof buf);
    if (!n.ok()) return {"", n.err};
    if (n.value == 0) break;
    content.append(buf, n.value);
  }
  return {content, {}};
}

}  // namespace base
