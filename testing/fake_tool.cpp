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
//   - with <tool>.forward present, runs the program it names (the real
//     tool) with the same arguments and exits with its exit code: the call
//     is then only watched, and held for <tool>.sleep,
//   - otherwise exits with the number in <tool>.exit (default 0).
// <tool> is the program's own file name without ".exe", in lower case.
// A file of these that cannot be written or read ends it with exit code 2
// and a line saying why, on standard error and appended to stderr.txt in
// the same folder: the programs under test send their tools' standard error
// to the null device, and a test that fails prints the file.
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/append_file.h"
#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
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

}  // namespace

int main() {
  const std::string self = base::executablePath().value;
  const std::string tool = toolName(self);
  std::string dir = base::getEnv("FAKE_TOOLS_DIR");
  if (dir.empty()) dir = base::directoryOf(self);
  auto file = [&](const std::string& name) { return dir + "\\" + name; };
  auto report = [&](const std::string& path, const base::Error& err) {
    const std::string line = base::format("%s (pid %d): %s: %s\n", tool, base::currentProcessId(), path, err.message());
    guard::console::writeStderr(line);
    base::Result<std::unique_ptr<base::AppendFile>> errors = base::AppendFile::open(file("stderr.txt"));
    if (errors.ok()) (void)errors.value->write(line);
  };
  // <tool><part>'s content, or nothing when there is no such file; false
  // when it is there and cannot be read.
  auto readPart = [&](const std::string& part, std::optional<std::string>* text) {
    const std::string path = file(tool + part);
    text->reset();
    if (!base::pathExists(path)) return true;
    base::Result<std::string> r = base::readWholeFile(path);
    if (!r.ok()) {
      report(path, r.err);
      return false;
    }
    *text = std::move(r.value);
    return true;
  };

  const std::string cwdPath = file(tool + ".cwd");
  base::Result<std::unique_ptr<base::FileWriter>> cwd = base::createFile(cwdPath);
  base::Error cwdErr = cwd.err;
  const std::string here = base::currentDirectory().value;
  if (!cwdErr) cwdErr = cwd.value->write(here.data(), here.size());
  if (!cwdErr) cwdErr = cwd.value->close();
  if (cwdErr) {
    report(cwdPath, cwdErr);
    return 2;
  }

  // One write of the whole line, so that tools running at once never mix
  // their lines.
  std::string line = tool;
  const std::vector<std::string> args = base::processArguments();
  for (size_t i = 1; i < args.size(); ++i) line += "\t" + args[i];
  const std::string callsPath = file("calls.txt");
  base::Result<std::unique_ptr<base::AppendFile>> calls = base::AppendFile::open(callsPath);
  base::Error callsErr = calls.err;
  if (!callsErr) callsErr = calls.value->write(line + "\n");
  if (callsErr) {
    report(callsPath, callsErr);
    return 2;
  }
  calls.value->close();

  std::optional<std::string> text;
  if (!readPart(".sleep", &text)) return 2;
  if (text) std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(text->c_str())));
  if (!readPart(".out", &text)) return 2;
  if (text) guard::console::writeStdout(*text);
  if (!readPart(".forward", &text)) return 2;
  if (text) {
    base::ProcessOptions real;
    real.argv = args;
    real.argv[0] = *text;
    real.output = base::OutputMode::Null;
    base::Result<base::ProcessResult> done = base::runProcess(real);
    if (!done.ok()) {
      report(*text, done.err);
      return 2;
    }
    return done.value.exitCode;
  }
  if (!readPart(".exit", &text)) return 2;
  return text ? std::atoi(text->c_str()) : 0;
}
