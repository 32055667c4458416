// Fake "tasklist", "netstat" and "taskkill" as shell scripts in a temporary
// folder put first on PATH: each appends its arguments to calls.txt, prints
// <tool>.out and exits with the number in <tool>.exit (default 0).
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace guard::testing {

class FakeTools {
 public:
  FakeTools() {
    char templ[] = "/tmp/pmguard-tools-XXXXXX";
    dir_ = ::mkdtemp(templ);
    for (const char* tool : {"tasklist", "netstat", "taskkill"}) {
      std::string path = dir_ + "/" + tool;
      std::ofstream(path) << "#!/bin/sh\n"
                          << "d=$(dirname \"$0\")\n"
                          << "echo \"" << tool << " $*\" >> \"$d/calls.txt\"\n"
                          << "[ -f \"$d/" << tool << ".out\" ] && cat \"$d/" << tool << ".out\"\n"
                          << "exit $(cat \"$d/" << tool << ".exit\" 2>/dev/null || echo 0)\n";
      std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    }
    const char* path = std::getenv("PATH");
    oldPath_ = path ? path : "";
    ::setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  ~FakeTools() {
    ::setenv("PATH", oldPath_.c_str(), 1);
    std::filesystem::remove_all(dir_);
  }

  void setOutput(const std::string& tool, const std::string& text) { std::ofstream(dir_ + "/" + tool + ".out") << text; }
  void setExit(const std::string& tool, int code) { std::ofstream(dir_ + "/" + tool + ".exit") << code; }
  std::string calls() const {
    std::ifstream in(dir_ + "/calls.txt");
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }

 private:
  std::string dir_;
  std::string oldPath_;
};

// "tasklist /FO CSV /NH" rows for adb processes.
inline std::string tasklistRow(int pid, const std::string& name = "adb.exe") {
  return "\"" + name + "\",\"" + std::to_string(pid) + "\",\"Console\",\"1\",\"8,532 K\"\r\n";
}

// A "netstat -ano" listener line.
inline std::string netstatListener(int port, int pid) {
  return "  TCP    127.0.0.1:" + std::to_string(port) + "         0.0.0.0:0              LISTENING       " +
         std::to_string(pid) + "\r\n";
}

inline const char* kNetstatHeader =
    "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";

}  // namespace guard::testing
