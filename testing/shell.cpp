/*
 * Hands command lines to the shell; text from outside goes through shellQuote first, so it stays
 * one word.
 */
#include "testing/shell.h"

#include <gtest/gtest.h>
#include <stdio.h>

#include <cstdlib>

namespace testsupport {

void run(const std::string& command) {
  int rc = std::system(command.c_str());
  EXPECT_EQ(rc, 0) << command;
}

std::string capture(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << command;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

std::string shellQuote(const std::string& text) {
  std::string out = "'";
  for (char c : text) {
    // Nothing can be escaped inside single quotes, so the word is closed, \' added and the word
    // reopened: a'b becomes 'a'\''b'.
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  return out + "'";
}

// The '%s' format keeps percent signs and backslashes in the text literal.
std::string gbk(const std::string& utf8) { return capture("printf '%s' " + shellQuote(utf8) + " | iconv -f UTF-8 -t GBK"); }

}  // namespace testsupport
