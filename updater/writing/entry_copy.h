// Streaming one archive entry into a file, or through to its end: every
// entry stream checks its CRC-32 and size when it reaches its end, so an
// entry read either way has been checked whole.
#pragma once

#include "base/error.h"
#include "base/files.h"
#include "updater/archive/zip_reader.h"

namespace updater {

// Copies the rest of the entry into the file.
base::Error copyEntry(ziparchive::EntryStream& in, base::FileWriter& out);

// Reads the rest of the entry without keeping it.
base::Error readToEnd(ziparchive::EntryStream& in);

}  // namespace updater
