// The fake Windows tools for the native tests: the program fake_tool.cpp
// under the names of the tools, in a folder put first on PATH, driven
// through its files (see fake_tool.cpp), as the end-to-end tests drive the
// same program under Wine (harness.py FakeTools).
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "testing/environment.h"
#include "testing/scratch_dir.h"

namespace testsupport {

class FakeTools {
 public:
  // tasklist, netstat, taskkill and powershell.exe first on PATH, and
  // FAKE_TOOLS_DIR naming this object's folder, for the object's life.
  FakeTools();
  ~FakeTools();
  FakeTools(const FakeTools&) = delete;
  FakeTools& operator=(const FakeTools&) = delete;

  // The path of the program `name` ("taskkill", "powershell.exe") on PATH.
  std::string program(const std::string& name) const;
  // Puts one more copy of the program at `path` (an application folder's
  // adb.exe, say); it records into the same calls.
  void install(const std::string& path) const;

  // `tool` is the program's name without ".exe".
  void setOutput(const std::string& tool, const std::string& bytes) const;
  void setExit(const std::string& tool, int code) const;
  // The tool waits this long before it prints and exits.
  void setSleep(const std::string& tool, std::chrono::milliseconds wait) const;
  // tasklist and netstat list adb.exe processes firstPid, firstPid + 1, ...
  // listening on the ports.
  void listAdbServers(const std::vector<int>& ports, int firstPid = 101) const;

  // Every call so far, one line each: the tool, then its arguments, tab
  // separated.
  std::string calls() const;
  // The working directory of the tool's latest call (written before the
  // call's line in calls()); nothing before one.
  std::optional<std::string> workingDirectory(const std::string& tool) const;

 private:
  ScratchDir dir_;  // the programs in bin/, the files of the protocol beside
  std::optional<ScopedEnv> path_, toolsDir_;
};

// "tasklist /FO CSV /NH" rows for adb processes.
std::string tasklistRow(int pid, const std::string& name = "adb.exe");
// A "netstat -ano" listener line.
std::string netstatListener(int port, int pid);
extern const char* const kNetstatHeader;

}  // namespace testsupport
