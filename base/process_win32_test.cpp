// The Windows side: the program search with PATHEXT, the system's own
// command-line parser against our quoting, the system's error texts, and
// the job object that ends a program's tools with it.
#include <windows.h>
#include <shellapi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/cmdline.h"
#include "base/process.h"
#include "base/system_info.h"
#include "base/win_string.h"
#include "testing/child.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

namespace fs = std::filesystem;
using testsupport::ScratchDir;
using testsupport::toPath;

using namespace std::chrono_literals;


// A program that ends while one of its threads runs a tool, without
// ending the tool itself (as a program ended from outside would): the tool
// (a child that writes its id to ARG0, then waits a minute) runs in the
// program's job, which ends it when the program's last handle to the job
// closes with the program.
[[maybe_unused]] const bool leaveAToolChild =
    testsupport::childMode("leave-a-tool", [](const std::vector<std::string>& args) -> int {
      if (args.size() != 1) return 1;
      std::thread([&] {
        ProcessOptions o;
        o.argv = testsupport::childCommand("own-arguments", {args[0], args[0] + ".never"});
        (void)runProcess(o);
      }).detach();
      (void)testsupport::firstLineWhenWritten(args[0]);
      std::_Exit(0);
    });

TEST(RunProcess, AToolEndsWithTheProgramThatRanIt) {
  ScratchDir dir;
  ProcessOptions o;
  o.argv = testsupport::childCommand("leave-a-tool", {dir / "tool.txt"});
  Result<int> program = startDetached(o);
  ASSERT_TRUE(program.ok()) << program.err.message();
  const std::string tool = testsupport::firstLineWhenWritten(dir / "tool.txt");
  ASSERT_FALSE(tool.empty());
  bool running = true;
  for (int i = 0; i < 3000 && running; ++i) {
    running = processRunning(std::atoi(tool.c_str()));
    if (running) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(running) << "the tool outlived the program that ran it";
}

void touch(const fs::path& path) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << "MZ";
}

TEST(FindProgramOnPath, TriesPathextPerDirectoryInOrder) {
  ScratchDir dir;
  touch(toPath(dir / "a") / "tool.txt");
  touch(toPath(dir / "b") / "tool.cmd");
  touch(toPath(dir / "c") / "tool.exe");
  touch(toPath(dir / "c") / "tool.bat");
  fs::create_directories(toPath(dir / "d") / "tool.com");  // a directory is no program
  const std::string exts = ".COM;.EXE;.BAT;.CMD";
  std::string a = dir / "a", b = dir / "b", c = dir / "c", d = dir / "d";
  struct Case {
    std::string name, path, found;  // found "" = not found
  } cases[] = {
      {"tool", d + ";" + c + ";" + b, c + "\\tool.EXE"},         // .EXE before .BAT in one folder
      {"tool", b + ";" + c, b + "\\tool.CMD"},                   // the first folder wins
      {"tool", "\"" + c + "\";" + b, c + "\\tool.EXE"},          // quoted entry
      {"tool", c + "\\;", c + "\\tool.EXE"},                     // trailing backslash
      {"tool.bat", c, c + "\\tool.bat"},                         // an extension of PATHEXT: as it is
      {"TOOL.BAT", c, c + "\\TOOL.BAT"},
      {"tool.txt", a, ""},                                       // .txt is not in PATHEXT
      {"tool", a + ";" + d, ""},
  };
  for (const auto& t : cases) {
    auto r = findProgramOnPath(t.name, t.path, exts);
    EXPECT_EQ(r.ok() ? r.value : "", t.found) << t.name << " on " << t.path;
  }
  EXPECT_EQ(findProgramOnPath("tool", b + ";" + c, "").value, b + "\\tool.CMD");  // default PATHEXT
  EXPECT_EQ(findProgramOnPath("tool", a, exts).err.message(), "program \"tool\" not found on PATH");
}

TEST(FindProgramOnPath, NeverUsesTheCurrentDirectory) {
  ScratchDir dir;
  touch(toPath(dir / "tool.exe"));
  fs::path old = fs::current_path();
  fs::current_path(toPath(dir.path()));
  for (const char* path : {"", ";", ".", ".\\", "tool.exe\\..", "C:\\nonexistent;;"}) {
    EXPECT_FALSE(findProgramOnPath("tool", path, ".EXE").ok()) << "PATH=" << path;
  }
  fs::current_path(old);
}

std::vector<std::string> systemSplit(const std::string& line) {
  int count = 0;
  wchar_t** argv = CommandLineToArgvW(widen(line).c_str(), &count);
  std::vector<std::string> out;
  for (int i = 0; argv && i < count; ++i) out.push_back(narrow(argv[i]));
  LocalFree(argv);
  return out;
}

TEST(WindowsCommandLine, AgreesWithTheSystemParser) {
  const char* lines[] = {
      "p \"abc\" d e",
      "p a\\\\\\b d\"e f\"g h",
      "p a\\\\\\\"b c d",
      "p a\\\\\\\\\"b c\" d e",
      "p \"\" \"\" x",
      "p \"a\"\"b\" \"a\"\" b\" \"\"\"\" \"\"\"",
      "\"C:\\Program Files\\p.exe\" a\\",
      "\"a\\\"b c",
      "p   \"unterminated \\\" arg",
  };
  for (const char* line : lines) EXPECT_EQ(splitWindowsCommandLine(line), systemSplit(line)) << line;

  std::vector<std::vector<std::string>> lists = {
      {"C:\\a\\p.exe", "", "a b", "\"", "\\", "a\\", "a b\\", "\\\\\"x\"", "\t", "中文 参数"},
      {"C:\\Program Files\\app\\pmguard.exe", "-console", "IMAGENAME eq adb.exe", "x\"y z\"\\"},
  };
  for (const auto& args : lists) EXPECT_EQ(systemSplit(buildWindowsCommandLine(args)), args);
}

TEST(SystemErrorText, EnglishTextWithoutLineBreak) {
  for (uint32_t code : {ERROR_FILE_NOT_FOUND, ERROR_ACCESS_DENIED, ERROR_SHARING_VIOLATION}) {
    std::string text = systemErrorText(code);
    EXPECT_FALSE(text.empty());
    EXPECT_EQ(text.find_first_of("\r\n"), std::string::npos) << text;
    EXPECT_EQ(text.find("system error"), std::string::npos) << text;
  }
  EXPECT_NE(systemErrorText(ERROR_ACCESS_DENIED).find("denied"), std::string::npos);
  EXPECT_EQ(systemErrorText(0x7ffffff0u), "system error 2147483632");
}

}  // namespace
}  // namespace base
