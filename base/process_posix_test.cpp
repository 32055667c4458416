// The POSIX side of the program search and of the system's error texts.
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <fstream>

#include "base/process.h"
#include "base/system_info.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;

// The parent directories come first because an output stream creates none. The mode is then set
// outright, since a file made by a stream has no execute bit.
void makeProgram(const fs::path& path, bool executable = true) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "#!/bin/sh\n";
  fs::permissions(path, executable ? fs::perms::owner_all : fs::perms::owner_read | fs::perms::owner_write);
}

TEST(FindProgramOnPath, SearchesEntriesInOrder) {
  ScratchDir dir;
  makeProgram(dir / "a/tool", /*executable=*/false);
  fs::create_directories(dir / "b/tool");  // a directory is no program
  makeProgram(dir / "c/tool");
  makeProgram(dir / "d/tool");
  // The entries are a, b, an empty one, c and d. a/tool lacks the execute bit, b/tool is a
  // directory and the empty entry names no place to look, so c/tool wins, ahead of the equally
  // good d/tool.
  std::string path = dir / "a" + ":" + dir / "b" + "::" + dir / "c" + ":" + dir / "d";
  auto r = findProgramOnPath("tool", path, "");
  ASSERT_TRUE(r.ok()) << r.err.message();
  EXPECT_EQ(r.value, dir / "c/tool");
  auto missing = findProgramOnPath("other", path, "");
  EXPECT_EQ(missing.err.message(), "program \"other\" not found on PATH");
}

TEST(FindProgramOnPath, NeverUsesTheCurrentDirectory) {
  ScratchDir dir;
  makeProgram(dir / "tool");
  fs::path old = fs::current_path();
  fs::current_path(dir.path());
  // Empty and relative entries would all mean the current directory.
  for (const char* path : {"", ":", ".", "./", ".:/nonexistent", "tool/..", "/nonexistent::"}) {
    // EXPECT rather than ASSERT: a failure here must still reach the line that restores the
    // current directory, which the whole test process shares.
    EXPECT_FALSE(findProgramOnPath("tool", path, "").ok()) << "PATH=" << path;
  }
  fs::current_path(old);
}

TEST(SystemErrorText, UsesTheSystemMessages) {
  EXPECT_EQ(systemErrorText(ENOENT), "No such file or directory");
  EXPECT_EQ(systemErrorText(EACCES), "Permission denied");
}

}  // namespace
}  // namespace base
