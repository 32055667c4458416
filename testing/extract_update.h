// The writing of "update.zip" over a folder in one call, as the tests of the
// writing want it: staging (every file written into the update's waiting
// rooms, checked and flushed), the look at the waiting files, and placing
// (only moves). The update itself stops the application between staging
// and the look (updater/update.cpp); the benchmark (bench/extract_bench.cpp)
// times the three apart.
#pragma once

#include <string>

#include "base/error.h"
#include "updater/writing/staging.h"

namespace testsupport {

// Stages and places the archive over destDir and returns the staged updater
// path ("" when the archive holds no new updater); once the updater is in
// its place, the path is returned also together with an error, so that the
// caller can remove the file.
base::Result<std::string> extractUpdate(const std::string& zipPath, const std::string& destDir,
                                        const updater::StagingOptions& options = {});

}  // namespace testsupport
