/*
 * Runs the three stages of an update in order and stops at the first that fails.
 */
#include "testing/extract_update.h"

#include "updater/writing/placing.h"
#include "updater/writing/waiting_check.h"

namespace testsupport {

base::Result<std::string> extractUpdate(const std::string& zipPath, const std::string& destDir,
                                        const updater::StagingOptions& options) {
  auto staged = updater::stageUpdate(zipPath, destDir, options);
  // Before placing, an error carries an empty path: there is no placed updater to remove.
  if (!staged.ok()) return {"", staged.err};
  if (base::Error err = updater::confirmWaitingFiles(*staged.value)) return {"", err};
  return updater::placeUpdate(*staged.value);
}

}  // namespace testsupport
