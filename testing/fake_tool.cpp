// Stands in for the Windows tools the programs run (tasklist, netstat,
// taskkill, powershell.exe) and for an application folder's adb.exe: the
// same program under each name, built natively and for Windows. In the
// folder $FAKE_TOOLS_DIR (default: its own) it
//   - writes its working directory to <tool>.cwd,
//   - appends "<tool>" and its arguments, tab separated, as a line to
//     calls.txt,
//   - waits the number of milliseconds in <tool>.sleep, when present (a tool
//     that hangs until it is killed),
//   - copies the bytes of <tool>.out, when present, to standard output as
//     they are,
//   - exits with the number in <tool>.exit (default 0).
// <tool> is the program's own file name without ".exe", in lower case.
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "base/append_file.h"
#include "base/files.h"
#include "base/system_info.h"
#include "guard/console.h"

namespace {

std::string toolName(const std::string& programPath) {
  std::string name = programPath.substr(programPath.find_last_of("\\/") + 1);
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".exe") == 0) name.resize(name.size() - 4);
  return name;
}

// The file's content, or nothing when there is no such file.
bool readIfPresent(const std::string& path, std::string* content) {
  if (!base::pathExists(path)) return false;
  base::Result<std::string> r = base::readWholeFile(path);
  *content = r.value;
  return r.ok();
}

}  // namespace

int main() {
  const std::string self = base::executablePath().value;
  const std::string tool = toolName(self);
  std::string dir = base::getEnv("FAKE_TOOLS_DIR");
  if (dir.empty()) dir = base::directoryOf(self);
  auto file = [&](const std::string& name) { return dir + "\\" + name; };

  base::Result<std::unique_ptr<base::FileWriter>> cwd = base::createFile(file(tool + ".cwd"));
  if (!cwd.ok()) return 2;
  const std::string here = base::currentDirectory().value;
  if (cwd.value->write(here.data(), here.size()) || cwd.value->close()) return 2;

  // One write of the whole line, so that tools running at once never mix
  // their lines.
  std::string line = tool;
  const std::vector<std::string> args = base::processArguments();
  for (size_t i = 1; i < args.size(); ++i) line += "\t" + args[i];
  base::Result<std::unique_ptr<base::AppendFile>> calls = base::AppendFile::open(file("calls.txt"));
  if (!calls.ok() || calls.value->write(line + "\n")) return 2;
  calls.value->close();

  std::string text;
  if (readIfPresent(file(tool + ".sleep"), &text)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(text.c_str())));
  }
  if (readIfPresent(file(tool + ".out"), &text)) guard::console::writeStdout(text);
  if (readIfPresent(file(tool + ".exit"), &text)) return std::atoi(text.c_str());
  return 0;
}
