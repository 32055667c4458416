// Lets a test run its own test program as a real child process: started
// with the child marker and a mode, the program does that one job and exits
// before any test runs. No shell or helper program is needed, so the same
// tests work natively and under Wine.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace testsupport {

// The command line (program path first) that runs this test program as a
// child doing `mode` with `args`. Every test program that uses this knows
// these modes:
//   hex-args ARGS...        prints each argument as upper-case hex, one a line
//   write OUT ERR CODE      writes OUT to stdout, ERR to stderr, exits with CODE
//   flood BYTES             writes BYTES bytes to stdout, then exits 0
//   cwd                     prints the working directory
//   sleep                   sleeps (up to a minute) until killed
//   record FILE             appends its process id and a line break to FILE
// and those its own sources add with childMode. A child started with a mode
// its program does not know says so and exits with 99.
std::vector<std::string> childCommand(const std::string& mode, const std::vector<std::string>& args = {});

// Adds a mode to this test program: when the process was started by
// childCommand(mode, ...), runs `job` with the arguments after the mode and
// exits with the code it returns; otherwise does nothing. Call it from a
// static initializer, so that it runs before the tests:
//   const bool watcherChild = testsupport::childMode("watch", [](const auto& args) { ...; return 0; });
// Returns false.
using ChildJob = std::function<int(const std::vector<std::string>& args)>;
bool childMode(const std::string& mode, const ChildJob& job);

}  // namespace testsupport
