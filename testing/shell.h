// Shell commands for the native tests, which use the real tools (zip, 7z,
// iconv, base64, chattr) to make and check their data.
#pragma once

#include <string>

namespace testsupport {

// Runs a shell command; fails the test when it does not exit with 0.
void run(const std::string& command);

// The standard output of a shell command.
std::string capture(const std::string& command);

// `text` as one single-quoted shell word.
std::string shellQuote(const std::string& text);

// The GBK bytes of a UTF-8 text (iconv).
std::string gbk(const std::string& utf8);

}  // namespace testsupport
