/*
 * Runs one job of the test program in a child process: the command line names this same
 * executable, then a marker and a mode, and a process started that way does its work during static
 * initialisation and leaves through _Exit. Registering a mode and running it are one step, since
 * childMode compares the mode with the process's own arguments on the spot. A child whose mode no
 * initializer took is ended by a GoogleTest environment.
 */
#include "testing/child.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "base/format.h"
#include "base/process.h"
#include "base/system_info.h"

namespace testsupport {

namespace {

constexpr const char* kMarker = "--pm-test-child";

void put(FILE* f, const std::string& text) { std::fwrite(text.data(), 1, text.size(), f); }

// This process's arguments, read once (also during static initialisation).
const std::vector<std::string>& arguments() {
  // A function-local static is built on first use, so a childMode call from another source's
  // initializer finds it ready whatever the order of initialisation.
  static const std::vector<std::string> args = base::processArguments();
  return args;
}

// Program, marker and mode make three; childMode relies on this before it reads index 2 and begins
// the job's arguments at index 3.
bool isChild() { return arguments().size() >= 3 && arguments()[1] == kMarker; }

std::string arg(const std::vector<std::string>& args, size_t i) { return i < args.size() ? args[i] : ""; }

// Reached only when no childMode took the child: its mode is unknown.
class UnknownMode : public ::testing::Environment {
 public:
  void SetUp() override {
    put(stderr, "unknown child mode " + arguments()[2] + "\n");
    std::fflush(nullptr);
    std::_Exit(99);
  }
};

// Holds nothing of interest: it exists so that its initializer registers the modes before main.
[[maybe_unused]] const bool builtInModes = [] {
  if (!isChild()) return false;
  // Environments are set up when the tests start, after every static
  // initializer, so a mode added by any source of the program comes first.
  ::testing::AddGlobalTestEnvironment(new UnknownMode);
  childMode("hex-args", [](const std::vector<std::string>& args) {
    for (const std::string& a : args) put(stdout, base::hexUpper(a) + "\n");
    return 0;
  });
  childMode("write", [](const std::vector<std::string>& args) {
    put(stdout, arg(args, 0));
    std::fflush(stdout);
    put(stderr, arg(args, 1));
    return std::atoi(arg(args, 2).c_str());
  });
  childMode("flood", [](const std::vector<std::string>& args) {
    std::string block(4096, 'x');
    // For 5000 this writes 4096 bytes, then 904, and ends with left at -3192.
    for (long left = std::atol(arg(args, 0).c_str()); left > 0; left -= 4096) {
      put(stdout, left >= 4096 ? block : block.substr(0, static_cast<size_t>(left)));
    }
    return 0;
  });
  childMode("cwd", [](const std::vector<std::string>&) {
    put(stdout, base::currentDirectory().value);
    return 0;
  });
  childMode("sleep", [](const std::vector<std::string>&) {
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return 0;
  });
  childMode("record", [](const std::vector<std::string>& args) {
    // Append mode lets several children record themselves in one file.
    FILE* f = std::fopen(arg(args, 0).c_str(), "ab");
    if (f == nullptr) return 3;
    put(f, std::to_string(base::currentProcessId()) + "\n");
    std::fclose(f);
    return 0;
  });
  return false;
}();

}  // namespace

std::vector<std::string> childCommand(const std::string& mode, const std::vector<std::string>& args) {
  std::vector<std::string> out{base::executablePath().value, kMarker, mode};
  out.insert(out.end(), args.begin(), args.end());
  return out;
}

bool childMode(const std::string& mode, const ChildJob& job) {
  if (!isChild() || arguments()[2] != mode) return false;
  int code = job(std::vector<std::string>(arguments().begin() + 3, arguments().end()));
  // _Exit does not flush stdio, so without this, output still buffered for a pipe would be lost.
  std::fflush(nullptr);
  std::_Exit(code);
}

}  // namespace testsupport
