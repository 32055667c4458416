/*
 * Opens an archive by parsing its central directory once, then hands out a content stream per
 * entry. The file is held by shared pointer, and every stream gets that pointer along with the
 * offset where entry data must end.
 */
#include "updater/archive/zip_reader.h"

#include "base/format.h"
#include "updater/archive/archive_file.h"
#include "updater/archive/entry_stream.h"
#include "updater/archive/zip_directory.h"

namespace ziparchive {

ZipReader::ZipReader(std::shared_ptr<ArchiveFile> file, std::vector<ZipEntry> entries, uint64_t dataEnd)
    : file_(std::move(file)), entries_(std::move(entries)), dataEnd_(dataEnd) {}

ZipReader::~ZipReader() = default;

base::Result<std::unique_ptr<ZipReader>> ZipReader::open(const std::string& path) {
  auto [file, err] = ArchiveFile::open(path);
  if (err) return {nullptr, err};
  auto [directory, derr] = readCentralDirectory(*file);
  if (derr) return {nullptr, derr};
  // Shared only after the directory is parsed through the original pointer, which is empty from
  // here on.
  std::shared_ptr<ArchiveFile> shared(std::move(file));
  return {std::unique_ptr<ZipReader>(new ZipReader(std::move(shared), std::move(directory.entries), directory.offset)),
          {}};
}

base::Result<std::unique_ptr<EntryStream>> ZipReader::openEntry(size_t index) {
  // With no entries, even index 0 is refused.
  if (index >= entries_.size()) {
    return {nullptr, base::Error::New(base::format("no entry %d in an archive of %d", index, entries_.size()))};
  }
  return openEntryStream(file_, entries_[index], dataEnd_);
}

}  // namespace ziparchive
