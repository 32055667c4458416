/*
 * Implements ArchiveFile over a Win32 file handle. open takes the size from the handle, and readAt
 * fills the buffer in one or more ReadFile calls, advancing buffer, offset and remaining size
 * together. A failed read may leave the buffer partly filled.
 */
#include <windows.h>

#include "base/handle_traits_win32.h"
#include "base/win_string.h"
#include "updater/archive/archive_file.h"

namespace ziparchive {

struct ArchiveFile::Impl {
  base::ScopedWinHandle handle;
};

ArchiveFile::ArchiveFile(std::unique_ptr<Impl> impl, uint64_t size)
    : impl_(std::move(impl)), size_(size) {}
ArchiveFile::~ArchiveFile() = default;

base::Result<std::unique_ptr<ArchiveFile>> ArchiveFile::open(const std::string& path) {
  auto impl = std::make_unique<Impl>();
  // Sharing for reading only: while the handle is open, others cannot open the archive for writing
  // or deletion.
  impl->handle = base::ScopedWinHandle(CreateFileW(base::longPath(path).c_str(), GENERIC_READ, FILE_SHARE_READ,
                                                   nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!impl->handle) {
    return {nullptr, base::Error::FromSystem(GetLastError(), "open " + path + ": ")};
  }
  LARGE_INTEGER size{};
  if (!GetFileSizeEx(impl->handle.get(), &size)) {
    return {nullptr, base::Error::FromSystem(GetLastError(), "size of " + path + ": ")};
  }
  return {std::unique_ptr<ArchiveFile>(new ArchiveFile(std::move(impl), uint64_t(size.QuadPart))), {}};
}

base::Error ArchiveFile::readAt(uint64_t offset, char* buf, size_t size) const {
  if (offset > size_ || size > size_ - offset) return base::Error::New("read beyond the end of the file");
  while (size > 0) {
    // ReadFile takes a 32-bit count; the offset goes in the OVERLAPPED record
    // so no shared file position is involved.
    DWORD chunk = size > 0x40000000 ? 0x40000000 : DWORD(size);
    // Set up anew each round, as offset has moved; 0x100000010 splits into Offset 0x10 and
    // OffsetHigh 1.
    OVERLAPPED at{};
    at.Offset = DWORD(offset);
    at.OffsetHigh = DWORD(offset >> 32);
    DWORD got = 0;
    if (!ReadFile(impl_->handle.get(), buf, chunk, &got, &at)) {
      DWORD code = GetLastError();
      // With an OVERLAPPED offset, the end of the file comes as this error; it gets the same
      // message as a zero-byte read.
      if (code == ERROR_HANDLE_EOF) return base::Error::New("unexpected end of file");
      return base::Error::FromSystem(code, "read: ");
    }
    if (got == 0) return base::Error::New("unexpected end of file");
    buf += got;
    offset += got;
    size -= got;
  }
  return {};
}

}  // namespace ziparchive
