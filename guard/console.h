// The guard's console: writing to standard output and hiding the console
// window. Windows side in console_win32.cpp,
// POSIX side in console_posix.cpp.
#pragma once

#include <string>
#include <string_view>

namespace guard::console {

// Writes UTF-8 text to standard output in one call: as Unicode on a console
// window (so Chinese shows whatever the code page), as the bytes themselves
// when standard output is redirected. Failures are ignored.
void writeStdout(std::string_view utf8);

// The same for standard error.
void writeStderr(std::string_view utf8);

// Hides the console window of this process, if it has one. The window
// functions are looked up at run time; any failure is ignored.
void hideWindow();

}  // namespace guard::console
