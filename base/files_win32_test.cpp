// The Windows side of the file seam: a name's key agrees with the system's
// own comparison of names without regard to case (CompareStringOrdinal).
#include <windows.h>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/win_string.h"

namespace base {
namespace {

TEST(FileNameKeyWin32, AgreesWithCompareStringOrdinal) {
  const char* names[] = {
      "Main.exe", "MAIN.EXE", "\u01CD.txt", "\u01CE.txt", "\u216B", "\u217B", "\u10A0", "\u2D00", "\u24B6", "\u24D0",
      "\u00DF", "\u1E9E", "ss", "\u0130", "i", "I", "\u0131", "\u03A3", "\u03C3", "\u03C2", "\u212A", "k", "K",
  };
  for (const char* a : names) {
    for (const char* b : names) {
      std::wstring wa = widen(a), wb = widen(b);
      const bool system = CompareStringOrdinal(wa.c_str(), -1, wb.c_str(), -1, TRUE) == CSTR_EQUAL;
      EXPECT_EQ(fileNameKey(a) == fileNameKey(b), system) << a << " / " << b;
    }
  }
}

}  // namespace
}  // namespace base
