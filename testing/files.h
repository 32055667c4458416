// Small file helpers for tests: paths as UTF-8 text, whole files, a folder
// tree at a glance, and the immutable flag.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>

namespace testsupport {

// A UTF-8 path as the standard library takes it, and back (on Windows the
// narrow forms would go through the ANSI code page).
std::filesystem::path toPath(const std::string& utf8);
std::string toText(const std::filesystem::path& path);

// The whole content of a file. A file that cannot be read fails the test
// and reads as "".
std::string readFile(const std::string& path);

// Writes `content` as the whole file, creating missing parent folders; a
// failure fails the test.
void writeFile(const std::string& path, const std::string& content);

// The first line of a file another process writes, once it has one (after
// a minute, "" when none came).
std::string firstLineWhenWritten(const std::string& path);

// Whether anything is at `path` (a dangling link too).
bool exists(const std::string& path);

// Every file and folder below `root`: relative path (with "/") -> content,
// folders as "<dir>".
std::map<std::string, std::string> snapshot(const std::string& root);

// Sets or clears the immutable flag of a file or folder (Linux's chattr +i,
// which needs root and a file system that has it): an immutable file can be
// neither replaced, removed nor written, not even by root, as a running
// executable cannot on Windows. "" on success, otherwise the reason. Windows
// has no such flag (files_win32.cpp).
std::string setImmutable(const std::string& path, bool immutable);

// Another path that the system resolves to the existing folder `folder`: a
// symbolic link made beside it, "<folder>-link" (POSIX), or its short 8.3
// name (Windows). "" when none could be had; the reason fails the test.
std::string anotherSpellingOf(const std::string& folder);

// A small file system of the test's own, mounted over the (empty or
// missing) folder `path` while the object lives: a tmpfs, which needs root.
// It starts with room to spare; shrinkTo then leaves only `freeBytes` free,
// as on a disk that is nearly full. Windows builds have none.
class SmallDisk {
 public:
  SmallDisk(const std::string& path, uint64_t sizeBytes);
  ~SmallDisk();  // unmounts
  SmallDisk(const SmallDisk&) = delete;
  SmallDisk& operator=(const SmallDisk&) = delete;

  // "" when the file system is mounted, otherwise why it is not.
  const std::string& error() const { return error_; }
  // Leaves `freeBytes` (rounded to pages) free beside what is stored now;
  // "" on success, otherwise the reason.
  std::string shrinkTo(uint64_t freeBytes);

 private:
  std::string path_, error_;
};

}  // namespace testsupport
