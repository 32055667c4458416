/*
 * Gives native tests files, archives and fake programs to work on, and reads the results back as
 * plain strings. Much of it goes through a POSIX shell, with paths passed through shellQuote when
 * they become part of a command. The archive makers all end in run, which turns a failed command
 * into a test failure. writeFile and run use ASSERT_, which returns from the helper alone, so the
 * calling code still goes on after a failure.
 */
#include "updater/procedure_test_util.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>

namespace fs = std::filesystem;

namespace updater::testing {

namespace {

// Empty input becomes "-" so that its column in a blank-separated listing line is not lost: name
// "a" without data reads "61 -".
std::string hex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // Read as unsigned, since a negative char would give a negative index into the digits. Byte 0xE4
  // gives "e4".
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// Within single quotes the shell treats only the quote itself as special, so each one closes the
// text, adds an escaped quote and opens it again: it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

}  // namespace

ScratchDir::ScratchDir() {
  std::random_device rd;
  fs::path p = fs::temp_directory_path() / ("updater_test_" + std::to_string(rd()) + std::to_string(rd()));
  fs::create_directories(p);
  path_ = p.string();
}

ScratchDir::~ScratchDir() {
  // Tests make files read-only or immutable; undo that before removing.
  std::system(("chattr -R -i " + shellQuote(path_) + " >/dev/null 2>&1").c_str());
  // Has to come after chattr, because the mode of an immutable file cannot be changed.
  std::system(("chmod -R u+w " + shellQuote(path_) + " >/dev/null 2>&1").c_str());
  // With an error code, remove_all reports file system errors here instead of throwing out of a
  // destructor, which would end the test process.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

void writeFile(const std::string& path, const std::string& content) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
  ASSERT_TRUE(out.good()) << path;
}

// A file that cannot be opened adds no characters, so a missing file and an empty one look the
// same; use exists to tell them apart.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Looks at the link itself, so a symbolic link whose target is gone still counts as existing.
bool exists(const std::string& path) { return fs::exists(fs::symlink_status(path)); }

// The map sorts by relative path, so two snapshots compare equal whatever order the folder was
// read in. Empty folders show up too, through their "<dir>" entry.
std::map<std::string, std::string> snapshot(const std::string& root) {
  std::map<std::string, std::string> tree;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    std::string rel = fs::relative(it->path(), root).string();
    tree[rel] = it->is_directory() ? "<dir>" : readFile(it->path().string());
  }
  return tree;
}

void run(const std::string& command) {
  int rc = std::system(command.c_str());
  ASSERT_EQ(rc, 0) << command;
}

// Each item becomes one line for the script: kind, flag, name, data. A stored file "a" holding
// "hi" reads "stored raw 61 6869". Hex lets names carry blanks, line breaks or bytes that are not
// UTF-8. For a directory, `deflate` is ignored.
void makeZipWithPython(const std::string& zipPath, const std::vector<ZipItem>& items) {
  std::string listing;
  for (const auto& item : items) {
    listing += item.directory ? "dir" : (item.deflate ? "deflated" : "stored");
    listing += item.utf8Flag ? " utf8 " : " raw ";
    listing += hex(item.name) + " " + hex(item.data) + "\n";
  }
  std::string listPath = zipPath + ".listing";
  writeFile(listPath, listing);
  run("python3 " + shellQuote(std::string(UPDATER_SOURCE_DIR) + "/make_test_zip.py") + " " + shellQuote(zipPath) +
      " < " + shellQuote(listPath));
  fs::remove(listPath);
}

// The shell changes to `folder` first, so a relative zipPath would be resolved from there; pass an
// absolute one.
void makeZipWithInfoZip(const std::string& zipPath, const std::string& folder) {
  run("cd " + shellQuote(folder) + " && LC_ALL=C zip -q -r " + shellQuote(zipPath) + " .");
}

void makeZipWith7z(const std::string& zipPath, const std::string& folder) {
  run("cd " + shellQuote(folder) + " && 7z a -tzip -bd -bso0 -bsp0 " + shellQuote(zipPath) + " . >/dev/null");
}

std::string gbk(const std::string& utf8) {
  // The text is an argument to printf, not its format, so "%" and "\" stay literal and no line
  // break is added.
  std::string cmd = "printf '%s' " + shellQuote(utf8) + " | iconv -f UTF-8 -t GBK";
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[256];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace updater::testing

namespace updater::testing {

FakeTools::FakeTools(const std::string& folder) : folder_(folder) {
  fs::create_directories(folder_);
  const char* old = std::getenv("PATH");
  oldPath_ = old ? old : "";
  ::setenv("PATH", (folder_ + ":" + oldPath_).c_str(), 1);
}

// Puts back the PATH found at construction, so objects whose lives overlap must end in reverse
// order of creation.
FakeTools::~FakeTools() { ::setenv("PATH", oldPath_.c_str(), 1); }

// The call is recorded before `body` runs, so a body that fails or hangs still leaves its line.
// Appending lets several tools share one record in call order. "$*" joins arguments with blanks,
// so an argument holding a blank looks like two. recordTo stands in single quotes and must not
// contain one.
void FakeTools::add(const std::string& name, const std::string& recordTo, const std::string& body) {
  const std::string path = folder_ + "/" + name;
  writeFile(path, "#!/bin/sh\necho \"" + name + " $*\" >> '" + recordTo + "'\n" + body + "\n");
  fs::permissions(path, fs::perms::owner_all, fs::perm_options::add);
}

// Collects standard output only; the command's exit status is dropped, so a failed command may
// simply give "".
std::string capture(const std::string& command) {
  FILE* p = popen(command.c_str(), "r");
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace updater::testing
