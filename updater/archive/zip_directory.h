// The central directory of a ZIP archive: finding the end record (ZIP64 or
// not) and parsing the entry headers.
#pragma once

#include <cstdint>
#include <vector>

#include "base/error.h"
#include "updater/archive/archive_file.h"
#include "updater/archive/zip_reader.h"

namespace ziparchive {

struct CentralDirectory {
  std::vector<ZipEntry> entries;
  uint64_t offset = 0;  // where the directory begins; entry data lies before it
};

base::Result<CentralDirectory> readCentralDirectory(const ArchiveFile& file);

}  // namespace ziparchive
