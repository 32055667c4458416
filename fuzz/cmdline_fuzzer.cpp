// Feeds arbitrary bytes as a Windows command line to both programs' argument
// handling: the split by the system's rules, the guard's switches and
// restart marker, the updater's folder and executable decision, and the
// port the guard reads from an adb process's command line. The guard
// relaunches itself with its own arguments quoted back into a command line,
// so the quoting must give the relaunched process exactly the same words.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "base/cmdline.h"
#include "guard/daemon.h"
#include "guard/options.h"
#include "guard/server_command_line.h"
#include "updater/run.h"

namespace {

bool sameOptions(const guard::ParsedOptions& a, const guard::ParsedOptions& b) {
  return a.console == b.console && a.log == b.log && a.help == b.help;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string commandLine(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> words = base::splitWindowsCommandLine(commandLine);
  std::vector<std::string> args;
  if (!words.empty()) args.assign(words.begin() + 1, words.end());

  guard::ParsedOptions options = guard::parseOptions(args);

  // A port only for a server's command line, and a port there can be.
  std::optional<int> port = guard::serverPortNamed(words);
  if (port && (*port < 1 || *port > 65535 || std::find(words.begin(), words.end(), "server") == words.end()))
    std::abort();

  const std::string exe = "C:\\Program Files (x86)\\Palomir\\pmguard.exe";
  std::vector<std::string> relaunch = guard::restartArguments(exe, args);
  std::vector<std::string> seen = base::splitWindowsCommandLine(base::buildWindowsCommandLine(relaunch));
  if (seen != relaunch) std::abort();
  std::vector<std::string> seenArgs(seen.begin() + 1, seen.end());
  if (!sameOptions(guard::parseOptions(seenArgs), options)) std::abort();
  if (!guard::hasRestartMarker(seenArgs)) std::abort();

  const std::string currentDir = "C:\\Users\\u\\AppData\\Local\\Palomir";
  updater::LaunchTarget target = updater::parseCommandLine(args, currentDir);
  if (!args.empty() && args[0] == "--update") {
    if (target.workDir != currentDir && target.workDir != args[1]) std::abort();
    if (target.exeName.empty()) std::abort();
  } else if (args.empty() && (target.workDir != currentDir || target.exeName != "main.exe")) {
    std::abort();
  }
  return 0;
}
