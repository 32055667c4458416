/*
 * Lets a program start itself again as a small helper process with a known behaviour. The command
 * function builds the command line: the program's own path, a marker, a mode and the mode's
 * arguments. In the new process a static initialiser finds the marker, runs the mode and ends the
 * process before main.
 */
#include "base/test_child.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"

namespace base::testchild {

namespace {

constexpr const char* kMarker = "--base-test-child";

void put(FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

int runChild(const std::vector<std::string>& args) {
  const std::string& mode = args[2];
  // Numbers the arguments after the mode: arg(0) is args[3]. A missing one is empty, which atoi
  // and atol turn into 0.
  auto arg = [&](size_t i) { return i + 3 < args.size() ? args[i + 3] : std::string(); };
  if (mode == "hex-args") {
    for (size_t i = 3; i < args.size(); ++i) put(stdout, hexUpper(args[i]) + "\n");
    return 0;
  }
  if (mode == "write") {
    put(stdout, arg(0));
    // Flushed first, so that stdout's text comes before stderr's when both go to the same place.
    std::fflush(stdout);
    put(stderr, arg(1));
    return std::atoi(arg(2).c_str());
  }
  if (mode == "flood") {
    std::string block(4096, 'x');
    // Writes exactly the number of bytes asked for: 10000 gives 4096, 4096 and 1808.
    for (long left = std::atol(arg(0).c_str()); left > 0; left -= 4096) {
      put(stdout, left >= 4096 ? block : block.substr(0, static_cast<size_t>(left)));
    }
    return 0;
  }
  if (mode == "cwd") {
    put(stdout, currentDirectory().value);
    return 0;
  }
  if (mode == "sleep") {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  }
  if (mode == "record") {
    // Append mode, so several runs each add their process id to one file.
    FILE* f = std::fopen(arg(0).c_str(), "ab");
    if (f == nullptr) return 3;
    put(f, std::to_string(currentProcessId()) + "\n");
    std::fclose(f);
    return 0;
  }
  put(stderr, "unknown child mode " + mode + "\n");
  return 99;
}

// Runs before the test framework's main: a child never reaches the tests.
const bool childHandled = [] {
  std::vector<std::string> args = processArguments();
  if (args.size() < 3 || args[1] != kMarker) return false;
  int code = runChild(args);
  // _Exit need not flush open streams, so buffered output could be lost without this.
  std::fflush(nullptr);
  std::_Exit(code);
}();

}  // namespace

std::vector<std::string> command(const std::string& mode, const std::vector<std::string>& args) {
  std::vector<std::string> out{executablePath().value, kMarker, mode};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

}  // namespace base::testchild
