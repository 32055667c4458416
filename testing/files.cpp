/*
 * Reads, writes and lists files for tests, taking paths as UTF-8 text. Paths pass through toPath
 * before they reach the file system, and toText turns them back. Failures to read or write a file
 * are reported to the running test rather than returned, so callers need no checks of their own.
 */
#include "testing/files.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;

namespace testsupport {

// The char8_t copy makes the path constructor decode the bytes as UTF-8 on every platform.
fs::path toPath(const std::string& utf8) { return fs::path(std::u8string(utf8.begin(), utf8.end())); }

std::string toText(const fs::path& path) {
  std::u8string u8 = path.u8string();
  return std::string(u8.begin(), u8.end());
}

std::string firstLineWhenWritten(const std::string& path) {
  std::string line;
  // The file is opened afresh each round, so it may appear late; 6000 rounds of 10 ms make the
  // minute.
  for (int i = 0; i < 6000 && line.empty(); ++i) {
    std::ifstream in(toPath(path));
    std::getline(in, line);
    if (line.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return line;
}

std::string readFile(const std::string& path) {
  std::ifstream in(toPath(path), std::ios::binary);
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return "";
  }
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void writeFile(const std::string& path, const std::string& content) {
  const fs::path p = toPath(path);
  std::error_code ec;
  // The error is dropped here because a missing folder makes the open below fail, which is
  // reported.
  if (p.has_parent_path()) fs::create_directories(p.parent_path(), ec);
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  // Closing flushes the buffer, so the check after it also catches a write that fails only then.
  out.close();
  if (!out) ADD_FAILURE() << "cannot write " << path;
}

bool exists(const std::string& path) {
  std::error_code ec;
  // symlink_status looks at the link itself, which is why a dangling one counts.
  return fs::exists(fs::symlink_status(toPath(path), ec));
}

std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  const fs::path top = toPath(root);
  for (auto it = fs::recursive_directory_iterator(top); it != fs::recursive_directory_iterator(); ++it) {
    std::u8string rel = fs::relative(it->path(), top).generic_u8string();
    tree[std::string(rel.begin(), rel.end())] = it->is_directory() ? "<dir>" : readFile(toText(it->path()));
  }
  return tree;
}

}  // namespace testsupport
