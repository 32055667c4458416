// The listing of a folder open as a handle, for the Windows sides of the
// seams that list folders (file_stamp_win32.cpp, held_folder_win32.cpp):
// GetFileInformationByHandleEx with FileIdBothDirectoryInfo, every name with
// its file id, size, write time and attributes, no file opened.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

#include "base/error.h"
#include "base/file_stamp.h"

namespace base {

// The handle needs FILE_LIST_DIRECTORY; `path` names the folder in errors.
Result<std::vector<StampedEntry>> listOpenFolder(HANDLE folder, const std::string& path);

}  // namespace base
