// Streaming one archive entry into a file, or through to its end: every
// entry stream checks its CRC-32 and size when it reaches its end, so an
// entry read either way has been checked whole.
#pragma once

#include <cstddef>
#include <functional>

#include "base/error.h"
#include "base/files.h"
#include "updater/archive/zip_reader.h"

namespace updater {

// Told of the bytes as they go through, a piece at a time.
using CopyProgress = std::function<void(size_t bytes)>;

// Copies the rest of the entry into the file.
base::Error copyEntry(ziparchive::EntryStream& in, base::FileWriter& out, const CopyProgress& progress = {});

// Reads the rest of the entry without keeping it.
base::Error readToEnd(ziparchive::EntryStream& in, const CopyProgress& progress = {});

}  // namespace updater
