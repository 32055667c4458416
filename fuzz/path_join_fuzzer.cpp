// Feeds arbitrary archive entry names to the cleaning join and the
// containment test the extraction uses. The property: a name either resolves
// to a path inside the application folder or is refused; it never names the
// folder's parent, a sibling, another drive or share, or the folder itself
// (a file written there would put its temporary file beside the folder).
//
// The first input byte picks the folder; the rest is the name.
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <string>
#include <string_view>

#include "updater/writing/entry_rules.h"
#include "updater/paths.h"

namespace {

// Application folders in the forms a user's machine has; all are clean.
constexpr std::string_view kFolders[] = {
    "C:\\Program Files (x86)\\Palomir",
    "D:\\a",
    "\\\\fileserver\\apps\\Palomir",
    "\\\\?\\C:\\Users\\u\\AppData\\Local\\Palomir",
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string destDir(kFolders[data[0] % std::size(kFolders)]);
  const std::string_view name(reinterpret_cast<const char*>(data) + 1, size - 1);

  const std::string cleaned = updater::cleanPath(name);
  if (updater::cleanPath(cleaned) != cleaned) std::abort();
  if (cleaned.find('/') != std::string::npos) std::abort();

  const std::string target = updater::joinPath(destDir, name);
  const bool below = target.compare(0, destDir.size() + 1, destDir + "\\") == 0;
  // Files: inside or refused.
  if (updater::isFileTargetInsideFolder(destDir, target) && !below) std::abort();
  // Folders may also name the folder itself (creating it again is harmless).
  if (updater::isInsideFolder(destDir, target) && !below && target != destDir) std::abort();
  return 0;
}
