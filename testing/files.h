// Small file helpers for tests: paths as UTF-8 text, whole files, a folder
// tree at a glance, and the immutable flag.
#pragma once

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

}  // namespace testsupport
