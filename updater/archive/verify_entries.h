// Reading entries to their end without keeping their content, so that a
// damaged entry is found before anything is written: every entry stream
// checks its CRC-32 and size when it reaches its end.
#pragma once

#include <cstddef>
#include <vector>

#include "base/error.h"
#include "updater/archive/zip_reader.h"

namespace ziparchive {

// Reads the entries that `order` names (indexes into reader.entries()) to
// their end. Several entries are read at once, one per core up to four, on
// threads that end before this returns. On failure the result is the first
// entry of `order` that fails, by its position there, with that entry's
// error, whichever thread found it and whatever it found later.
base::Result<size_t> verifyEntries(ZipReader& reader, const std::vector<size_t>& order);

}  // namespace ziparchive
