/*
 * Runs an update in three steps, stopping at the first error with an empty result.
 */
#include "updater/writing/extract.h"

#include "updater/writing/placing.h"
#include "updater/writing/waiting_check.h"

namespace updater {

base::Result<std::string> extractUpdate(const std::string& zipPath, const std::string& destDir,
                                        const StagingOptions& options) {
  auto staged = stageUpdate(zipPath, destDir, options);
  if (!staged.ok()) return {"", staged.err};
  // Must stay ahead of placeUpdate: an error here returns before placing starts.
  if (base::Error err = confirmWaitingFiles(*staged.value)) return {"", err};
  return placeUpdate(*staged.value);
}

}  // namespace updater
