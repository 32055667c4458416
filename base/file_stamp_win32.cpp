/*
 * Lists a folder's entries with their ids, sizes and write times through one open handle, and
 * tells which volume a path lies on. listStamped opens the folder and hands the handle to
 * listOpenFolder, which fetches records in batches until the system reports no more; an error
 * midway discards what was gathered. File ids tell files apart only within one volume, whose
 * serial number volumeOf gives.
 */
#include <windows.h>

#include <memory>

#include "base/file_stamp.h"
#include "base/handle_traits_win32.h"
#include "base/list_folder_win32.h"
#include "base/win_string.h"

namespace base {

namespace {

int64_t ticksOf(const LARGE_INTEGER& t) { return t.QuadPart; }

// A folder or file opened for its facts alone: no sharing refused, nothing read.
ScopedWinHandle openForFacts(const std::string& path, DWORD access) {
  // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all.
  return ScopedWinHandle(CreateFileW(longPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                     nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
}

}  // namespace

Result<std::vector<StampedEntry>> listOpenFolder(HANDLE folder, const std::string& path) {
  // The records hold 64-bit fields: the buffer is aligned for them.
  constexpr size_t kWords = 64 * 1024 / sizeof(uint64_t);
  std::unique_ptr<uint64_t[]> buffer(new uint64_t[kWords]);
  std::vector<StampedEntry> entries;
  FILE_INFO_BY_HANDLE_CLASS what = FileIdBothDirectoryRestartInfo;
  for (;;) {
    if (!GetFileInformationByHandleEx(folder, what, buffer.get(), kWords * sizeof(uint64_t))) {
      const DWORD code = GetLastError();
      if (code == ERROR_NO_MORE_FILES) break;
      return {{}, Error::FromSystem(code, "list " + path + ": ")};
    }
    // The restart class begins the scan anew, whatever the handle listed before. Later calls need
    // the continuing class, or the first batch would come back for ever.
    what = FileIdBothDirectoryInfo;
    const char* at = reinterpret_cast<const char*>(buffer.get());
    for (;;) {
      const auto* info = reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(at);
      // FileNameLength counts bytes and the name has no terminator: 10 bytes are 5 characters.
      const std::wstring name(info->FileName, info->FileNameLength / sizeof(wchar_t));
      if (name != L"." && name != L"..") {
        StampedEntry e;
        e.name = narrow(name);
        e.isDirectory = (info->FileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // A junction or a symbolic link to a folder has both attributes, so isDirectory and isLink
        // can both be true.
        e.isLink = (info->FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
        e.stamp.id = static_cast<uint64_t>(info->FileId.QuadPart);
        e.stamp.size = static_cast<uint64_t>(info->EndOfFile.QuadPart);
        e.stamp.writeTime = ticksOf(info->LastWriteTime);
        entries.push_back(std::move(e));
      }
      if (info->NextEntryOffset == 0) break;
      at += info->NextEntryOffset;
    }
  }
  return {std::move(entries), {}};
}

Result<std::vector<StampedEntry>> listStamped(const std::string& folder) {
  ScopedWinHandle dir = openForFacts(folder, FILE_LIST_DIRECTORY);
  if (!dir) return {{}, Error::FromSystem(GetLastError(), "list " + folder + ": ")};
  return listOpenFolder(dir.get(), folder);
}

Result<uint64_t> volumeOf(const std::string& path) {
  ScopedWinHandle h = openForFacts(path, FILE_READ_ATTRIBUTES);
  BY_HANDLE_FILE_INFORMATION info;
  if (!h || !GetFileInformationByHandle(h.get(), &info)) {
    return {0, Error::FromSystem(GetLastError(), "volume of " + path + ": ")};
  }
  return {info.dwVolumeSerialNumber, {}};
}

}  // namespace base
