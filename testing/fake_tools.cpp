/*
 * Builds a folder of fake command-line tools and steers them through small files. The constructor
 * copies one test program under several names into bin/ and points the environment at the folder,
 * so that bin/ is searched first. The setters then write a tool's output, exit code or delay
 * beside bin/, and the readers return what the runs recorded there.
 */
#include "testing/fake_tools.h"

#include <filesystem>

#include "base/system_info.h"
#include "testing/files.h"
#include "testing/locations.h"

namespace fs = std::filesystem;

namespace testsupport {

FakeTools::FakeTools() {
  for (const char* name : {"tasklist", "netstat", "taskkill", "powershell.exe"}) install(program(name));
  path_.emplace("PATH", dir_ / "bin" + ":" + base::getEnv("PATH"));
  toolsDir_.emplace("FAKE_TOOLS_DIR", dir_.path());
}

// Members are destroyed in reverse order, so both environment overrides end before dir_ removes
// the folder they name.
FakeTools::~FakeTools() = default;

std::string FakeTools::program(const std::string& name) const { return dir_ / ("bin/" + name); }

void FakeTools::install(const std::string& path) const {
  fs::create_directories(toPath(path).parent_path());
  fs::copy_file(toPath(buildPath("testing/fake_tool")), toPath(path), fs::copy_options::overwrite_existing);
}

void FakeTools::setOutput(const std::string& tool, const std::string& bytes) const {
  writeFile(dir_ / (tool + ".out"), bytes);
}

void FakeTools::setExit(const std::string& tool, int code) const {
  writeFile(dir_ / (tool + ".exit"), std::to_string(code));
}

void FakeTools::setSleep(const std::string& tool, std::chrono::milliseconds wait) const {
  writeFile(dir_ / (tool + ".sleep"), std::to_string(wait.count()));
}

void FakeTools::listAdbServers(const std::vector<int>& ports, int firstPid) const {
  std::string tasks, netstat = kNetstatHeader;
  int pid = firstPid;
  for (int port : ports) {
    tasks += tasklistRow(pid);
    // The increment comes after both rows have used the ID: ports 5037 and 5038 with firstPid 101
    // are listed under 101 and 102 in both outputs.
    netstat += netstatListener(port, pid++);
  }
  setOutput("tasklist", tasks);
  setOutput("netstat", netstat);
}

// Without a recorded call there is no file, and readFile would fail the test, hence the check.
std::string FakeTools::calls() const { return exists(dir_ / "calls.txt") ? readFile(dir_ / "calls.txt") : ""; }

std::optional<std::string> FakeTools::workingDirectory(const std::string& tool) const {
  if (!exists(dir_ / (tool + ".cwd"))) return std::nullopt;
  return readFile(dir_ / (tool + ".cwd"));
}

std::string tasklistRow(int pid, const std::string& name) {
  return "\"" + name + "\",\"" + std::to_string(pid) + "\",\"Console\",\"1\",\"8,532 K\"\r\n";
}

std::string netstatListener(int port, int pid) {
  return "  TCP    127.0.0.1:" + std::to_string(port) + "         0.0.0.0:0              LISTENING       " +
         std::to_string(pid) + "\r\n";
}

const char* const kNetstatHeader =
    "\r\nActive Connections\r\n\r\n  Proto  Local Address          Foreign Address        State           PID\r\n";

}  // namespace testsupport
