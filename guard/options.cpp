/*
 * Turns the stored process arguments into the two global mode flags, and builds the texts that
 * depend on them or describe them. The arguments must be stored first; parseCommandLineArgs then
 * scans them and copies the result into the flags, which getRunMode reads. The scan and the marker
 * check work on the list passed in, so they touch neither the store nor the flags.
 */
#include "guard/options.h"

#include <cstdlib>

#include "guard/console.h"

bool isConsoleMode = false;
bool isLogEnabled = false;

namespace guard {

namespace {

// Built on the first call, so it does not depend on the initialization order of globals. Nothing
// locks it: replacing the list invalidates references to its elements.
std::vector<std::string>& argumentStore() {
  static std::vector<std::string> args;
  return args;
}

bool isOneOf(const std::string& arg, std::initializer_list<const char*> names) {
  for (const char* name : names) {
    if (arg == name) return true;
  }
  return false;
}

}  // namespace

void setProcessArguments(std::vector<std::string> args) { argumentStore() = std::move(args); }

const std::vector<std::string>& processArguments() { return argumentStore(); }

ParsedOptions parseOptions(const std::vector<std::string>& args) {
  ParsedOptions opts;
  for (const std::string& arg : args) {
    // Arguments that match no branch, such as "-x" or a restart marker, are skipped without an
    // error.
    if (isOneOf(arg, {"-console", "--console", "/console"})) {
      opts.console = true;
    } else if (isOneOf(arg, {"-log", "--log", "/log"})) {
      opts.log = true;
    } else if (isOneOf(arg, {"-h", "--help", "/help", "/?"})) {
      opts.help = true;
      break;
    }
  }
  return opts;
}

bool hasRestartMarker(const std::vector<std::string>& args) {
  for (const std::string& arg : args) {
    if (arg == "-restarted" || arg == "restart") return true;
  }
  return false;
}

std::string helpText() {
  // The port, interval and count below are plain text, so a change to the monitoring values does
  // not reach them.
  static const char* const kLines[] = {
      "云手机监控程序 v2.2",
      "用途：监控投屏软件运行状态，当投屏软件关闭时自动断开云手机连接",
      "",
      "使用方法：",
      "  pmguard.exe                    # 默认守护进程模式（推荐）",
      "  pmguard.exe -console           # 控制台模式（显示详细日志）",
      "  pmguard.exe -log               # 守护进程模式 + 启用日志文件",
      "  pmguard.exe -console -log      # 控制台模式 + 启用日志文件",
      "",
      "参数说明：",
      "  -console, --console, /console  # 以控制台模式运行，显示详细日志",
      "  -log, --log, /log              # 启用日志文件记录（默认关闭）",
      "  -h, --help, /help, /?          # 显示此帮助信息",
      "",
      "运行模式：",
      "  守护进程模式：程序自动重启脱离父进程，在后台运行，适合长期运行",
      "  控制台模式：  程序直接在前台运行，显示实时日志，适合调试和监控",
      "",
      "日志记录：",
      "  - 默认情况下，守护进程模式不记录日志文件",
      "  - 使用 -log 参数可启用日志文件记录",
      "  - 控制台模式始终显示日志到控制台",
      "",
      "监控机制：",
      "  - 监控端口：5037 (ADB默认端口)",
      "  - 检查间隔：3秒",
      "  - 连续3次检测到程序未运行时，自动断开云手机连接",
      "",
      "注意事项：",
      "  - 程序会自动识别云手机设备（非局域网IP）",
      "  - 断开连接时会保留局域网设备",
      "  - 建议使用守护进程模式以获得最佳稳定性",
  };
  std::string text;
  for (const char* line : kLines) {
    text += line;
    text += '\n';
  }
  return text;
}

}  // namespace guard

void parseCommandLineArgs() {
  guard::ParsedOptions opts = guard::parseOptions(guard::processArguments());
  // Assigned rather than merged, so a repeated call replaces the earlier flags.
  isConsoleMode = opts.console;
  isLogEnabled = opts.log;
  if (opts.help) {
    showHelp();
    std::exit(0);
  }
}

bool hasRestartFlag() { return guard::hasRestartMarker(guard::processArguments()); }

// Before parsing, the flag is false and this returns the daemon text.
std::string getRunMode() { return isConsoleMode ? "控制台模式" : "守护进程模式"; }

void showHelp() { guard::console::writeStdout(guard::helpText()); }
