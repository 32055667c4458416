// Lexical path handling for Windows paths, the same on every platform the
// updater is built for, so that native tests see the paths Windows sees.
//
// Both "\" and "/" separate elements; results use "\" only. Nothing here
// touches the file system.
#pragma once

#include <string>
#include <string_view>

namespace updater {

// The length of the volume name at the start of `path`: 2 for "C:",
// the whole "\\server\share" prefix of a UNC path, "\\?\C:" or
// "\\.\pipe" style device prefixes (and "\\?\UNC\server\share"); 0 when
// there is none.
size_t volumeNameLength(std::string_view path);

// The shortest path naming the same file by purely lexical processing:
// repeated separators collapse, "." elements drop, ".." removes the element
// before it (leading ".." elements of a relative path stay; at the root they
// drop), "/" becomes "\". The volume name keeps its form. An empty result
// becomes ".".
std::string cleanPath(std::string_view path);

// `a` and `b` with one "\" between them, then cleaned. An empty part is
// dropped; both empty gives "". A bare drive "C:" stays drive-relative
// ("C:" + "x" is "C:x"), and two parts that are not UNC never make one.
std::string joinPath(std::string_view a, std::string_view b);

// The folder that holds `path`: everything before its last element. A
// root keeps its separator ("C:\" for "C:\main.exe", "\" for "\x"), since
// a bare "C:" names the current directory of drive C, not its root. A
// drive-relative name keeps its drive ("C:" for "C:x"); a name without any
// folder part gives "".
std::string folderOf(std::string_view path);

}  // namespace updater
