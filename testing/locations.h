// Where tests find the source tree, what the build made, and PowerShell 7.
// The folders are compiled into locations.cpp alone: were they definitions
// of every test source, the compiler cache could serve none of them to a
// clone in another folder.
#pragma once

#include <string>

namespace testsupport {

// `relative` ("updater/testdata/catalogue.tsv") below the source tree.
std::string sourcePath(const std::string& relative);

// `relative` ("tests/faults/updater_main_thread_fault") below the build
// folder.
std::string buildPath(const std::string& relative);

// PowerShell 7 for the tests of the self-replacement helper: $PM_PWSH, or
// where scripts/deps.sh installs it.
std::string pwshPath();

}  // namespace testsupport
