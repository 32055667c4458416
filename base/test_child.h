// Lets a test run its own test program as a real child process: started
// with the child marker and a mode, the program does that one job and exits
// before any test runs. No shell or helper program is needed, so the same
// tests work natively and under Wine.
#pragma once

#include <string>
#include <vector>

namespace base::testchild {

// The command line (program path first) that runs this test program as a
// child doing `mode` with `args`. Modes:
//   hex-args ARGS...        prints each argument as upper-case hex, one a line
//   write OUT ERR CODE      writes OUT to stdout, ERR to stderr, exits with CODE
//   flood BYTES             writes BYTES bytes to stdout, then exits 0
//   cwd                     prints the working directory
//   sleep                   sleeps (up to a minute) until killed
//   record FILE             appends its process id and a line break to FILE
std::vector<std::string> command(const std::string& mode, const std::vector<std::string>& args = {});

}  // namespace base::testchild
