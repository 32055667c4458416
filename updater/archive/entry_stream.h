// Content streams of ZIP entries: stored and deflated data, checked
// against the central directory's CRC-32 and size when they end.
#pragma once

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "updater/archive/archive_file.h"
#include "updater/archive/zip_reader.h"

namespace ziparchive {

// Opens the content of `entry`, whose data must end at or before `dataEnd`
// (the start of the central directory).
base::Result<std::unique_ptr<EntryStream>> openEntryStream(std::shared_ptr<const ArchiveFile> file,
                                                           const ZipEntry& entry, uint64_t dataEnd);

}  // namespace ziparchive
