#include "updater/writing/extract.h"

#include "updater/writing/placing.h"

namespace updater {

base::Result<std::string> extractUpdate(const std::string& zipPath, const std::string& destDir,
                                        const StagingOptions& options) {
  auto staged = stageUpdate(zipPath, destDir, options);
  if (!staged.ok()) return {"", staged.err};
  return placeUpdate(*staged.value);
}

}  // namespace updater
