// Writing "update.zip" over the application folder: entry names decoded
// (UTF-8 or GBK), the update's control files left out, entries that would
// land outside the folder refused, every file replaced through a temporary
// file, files in use left as they are, and a new updater executable staged
// under a temporary name instead of overwriting the running one.
#pragma once

#include <cstddef>
#include <memory>
#include <string>

#include "base/error.h"
#include "updater/archive/zip_reader.h"
#include "updater/staged_write.h"

namespace updater {

// How many files extraction has written and not yet put in place at most:
// each is a temporary copy beside the file it replaces, closing (where an
// on-access scanner holds it for a few milliseconds) on a thread of its own.
inline constexpr size_t kFilesInFlight = 32;

// Opens the update archive and reads its central directory; the error is
// "打开 zip 失败: " and the reader's.
base::Result<std::unique_ptr<ziparchive::ZipReader>> openUpdateArchive(const std::string& zipPath);

// Extracts the archive over destDir and returns the staged updater path
// ("" when the archive holds no new updater). Once the updater has been
// staged, the path is returned also together with an error, so that the
// caller can remove the file.
base::Result<std::string> extractUpdate(const std::string& zipPath, const std::string& destDir);

// The name's last element is one of "update.zip", "run.bat", "updater.exe"
// in any letter case, in any folder of the archive.
bool shouldSkipFile(const std::string& name);

// The cleaned name is "updater.exe" in any letter case: the updater at the
// top level of the archive.
bool isUpdaterArchiveFile(const std::string& name);

// Whether `target` lies inside `destDir` (or is destDir itself), judged on
// the full paths the system resolves them to.
bool isInsideFolder(const std::string& destDir, const std::string& target);

// isInsideFolder, but not destDir itself: where a file entry may be written.
// A file at the folder's own path would be written through "<destDir>.tmp",
// which lies beside the folder, outside it.
bool isFileTargetInsideFolder(const std::string& destDir, const std::string& target);

// The error's text says a file is in use or access is denied (the system's
// US-English texts of errors 32 and 5).
bool isFileLockedError(const base::Error& err);

}  // namespace updater
