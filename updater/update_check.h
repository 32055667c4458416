// Learning that an update can be applied before anything is stopped or
// written: a damaged download, a folder the updater may not write and a
// disk without room would otherwise be found only part-way through the
// extraction, with the application already ended and the folder half one
// version, half the other.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace updater {

// Checks that extractUpdate(zipPath, destDir) can do its work: the archive
// opens and has something to write; the folder accepts a new file (one is
// made where the first file goes and removed at once); its volume has room
// for the update; and every entry that extraction writes is whole (read to
// its end, CRC-32 and size checked). Nothing else is written. A failure
// carries the text extraction gives for the same fault ("打开 zip 失败: ...",
// "zip 文件为空", "解压 <name> 失败: ...", "暂存更新器失败: ...") or
// "磁盘空间不足: ..." with the room needed and the room free.
base::Error checkUpdate(const std::string& zipPath, const std::string& destDir);

// One file that extraction writes: its new size and the size of the file it
// replaces (0 when there is none), both in bytes.
struct FileGrowth {
  uint64_t newSize = 0;
  uint64_t oldSize = 0;
};

// The most room the files take beyond what the old ones took, at any moment
// of an extraction that writes them in order, `inFlight` at a time: the
// files already in place have replaced theirs, and those in flight are
// temporary copies beside the files they replace. Sizes are rounded up to
// whole clusters.
uint64_t roomNeeded(const std::vector<FileGrowth>& files, size_t inFlight, uint64_t clusterSize);

}  // namespace updater
