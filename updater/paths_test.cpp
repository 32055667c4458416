/*
 * Three tables pin the lexical path functions to exact result texts, row by row. Each loop uses
 * EXPECT_EQ and prints the input, so one wrong row does not hide the rows after it. Case serves
 * the tables with a single input; joinPath needs two and has its own row type.
 */
#include "updater/paths.h"

#include <gtest/gtest.h>

namespace {

struct Case {
  const char* in;
  const char* want;
};

// A trailing separator goes unless it is the root: "abc/" gives "abc", but "//server/share/" keeps
// one after the share. A drive with nothing behind it gets ".", so "C:" gives "C:.".
TEST(CleanPath, Table) {
  const Case cases[] = {
      {"", "."},
      {".", "."},
      {"abc", "abc"},
      {"abc/def", "abc\\def"},
      {"a//b\\\\c", "a\\b\\c"},
      {"abc/", "abc"},
      {"./abc", "abc"},
      {"abc/./def", "abc\\def"},
      {"abc/../def", "def"},
      {"abc/..", "."},
      {"abc/def/../../..", ".."},
      {"../../abc", "..\\..\\abc"},
      {"a/../../b", "..\\b"},
      {"/", "\\"},
      {"/../abc", "\\abc"},
      {"\\..\\..", "\\"},
      {"/abc/def/../ghi", "\\abc\\ghi"},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/a/../b/", "C:\\b"},
      {"C:\\..\\x", "C:\\x"},
      {"C:..\\x", "C:..\\x"},
      {"c:abc\\..\\def", "c:def"},
      {"\\\\server\\share", "\\\\server\\share"},
      {"//server/share/", "\\\\server\\share\\"},
      {"\\\\server\\share\\a\\..\\..\\b", "\\\\server\\share\\b"},
      {"\\\\?\\C:\\a\\..\\b", "\\\\?\\C:\\b"},
      {"\\\\?\\UNC\\srv\\sh\\a\\..", "\\\\?\\UNC\\srv\\sh\\"},
      {"\\\\.\\pipe\\x", "\\\\.\\pipe\\x"},
      // A relative element that reads like a drive stays relative.
      {"a/../c:x", ".\\c:x"},
      {"d:\\app\\中文\\..\\data", "d:\\app\\data"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::cleanPath(c.in), c.want) << "cleanPath(" << c.in << ")";
  }
}

// Cleaning runs over the joined text, so ".." in one part can remove elements of the other: "app"
// with "../../x" loses "app" to the first ".." and keeps the second, giving "..\x".
TEST(JoinPath, Table) {
  struct JoinCase {
    const char* a;
    const char* b;
    const char* want;
  };
  const JoinCase cases[] = {
      {"", "", ""},
      {"", "update.zip", "update.zip"},
      {"C:\\app", "", "C:\\app"},
      {"C:\\app", "update.zip", "C:\\app\\update.zip"},
      {"C:\\app\\", "update.zip", "C:\\app\\update.zip"},
      {"C:/app/sub/..", "main.exe", "C:\\app\\main.exe"},
      {".", "updater.log", "updater.log"},
      {"..\\app", ".\\x", "..\\app\\x"},
      {"app", "../../x", "..\\x"},
      {"C:", "x", "C:x"},
      {"C:\\", "x", "C:\\x"},
      {"\\\\srv\\share", "x", "\\\\srv\\share\\x"},
      // Two non-UNC parts never combine into a UNC path.
      {"\\", "\\srv\\share", "\\srv\\share"},
      {"/", "//srv/share/x", "\\srv\\share\\x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::joinPath(c.a, c.b), c.want) << "joinPath(" << c.a << ", " << c.b << ")";
  }
}

// Unlike cleanPath, folderOf leaves the separators as they were written: "D:/main.exe" gives
// "D:/", not "D:\".
TEST(FolderOf, RootsKeepTheirSeparator) {
  const Case cases[] = {
      {"C:\\app\\main.exe", "C:\\app"},
      {"C:\\main.exe", "C:\\"},
      {"D:/main.exe", "D:/"},
      {"\\main.exe", "\\"},
      {"\\\\server\\share\\main.exe", "\\\\server\\share\\"},
      {"\\\\server\\share\\app\\main.exe", "\\\\server\\share\\app"},
      {"\\\\?\\C:\\main.exe", "\\\\?\\C:\\"},
      {"C:main.exe", "C:"},
      {"app\\main.exe", "app"},
      {"main.exe", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(updater::folderOf(c.in), c.want) << "folderOf(" << c.in << ")";
  }
}

}  // namespace
