/*
 * Reads facts about the running process from the C library and from Linux's /proc. A failed
 * readlink or getcwd becomes a Result whose error takes its code from errno through
 * lastSystemError, so no other call may come between the failure and that read. processArguments
 * has no such way to report and returns an empty list when its file cannot be opened.
 */
#include <limits.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "base/system_info.h"

namespace base {

namespace {

// strerror_r comes in two flavours (GNU returns the text, XSI fills the
// buffer); both overloads below accept whichever the C library gives.
[[maybe_unused]] const char* errorTextOf(int result, const char* buf) {
  // A non-zero result leaves no text to rely on; the null sends systemErrorText to its numeric
  // fallback.
  return result == 0 ? buf : nullptr;
}
[[maybe_unused]] const char* errorTextOf(const char* text, const char*) { return text; }

}  // namespace

std::string systemErrorText(uint32_t code) {
  char buf[256] = {0};
  const char* text = errorTextOf(strerror_r(static_cast<int>(code), buf, sizeof buf), buf);
  if (text == nullptr || *text == '\0') return "error " + std::to_string(code);
  return text;
}

uint32_t lastSystemError() { return static_cast<uint32_t>(errno); }

Result<std::string> executablePath() {
  std::string buf(PATH_MAX, '\0');
  // readlink writes no closing NUL, so its count alone tells where the path ends.
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return {"", Error::FromSystem(lastSystemError(), "readlink /proc/self/exe: ")};
  buf.resize(static_cast<size_t>(n));
  return {buf, Error()};
}

std::vector<std::string> processArguments() {
  std::vector<std::string> args;
  FILE* f = std::fopen("/proc/self/cmdline", "rb");
  if (f == nullptr) return args;
  std::string all;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) all.append(buf, n);
  std::fclose(f);
  // Each argument ends with a NUL byte.
  size_t start = 0;
  // Empty arguments are kept: "a", NUL, NUL, "b", NUL gives "a", "" and "b".
  while (start < all.size()) {
    size_t end = all.find('\0', start);
    if (end == std::string::npos) end = all.size();
    args.push_back(all.substr(start, end - start));
    start = end + 1;
  }
  return args;
}

Result<std::string> currentDirectory() {
  std::string buf(PATH_MAX, '\0');
  if (getcwd(buf.data(), buf.size()) == nullptr) {
    return {"", Error::FromSystem(lastSystemError(), "getcwd: ")};
  }
  // The NULs left behind the path would otherwise count as part of the string.
  buf.resize(std::strlen(buf.c_str()));
  return {buf, Error()};
}

std::string getEnv(const std::string& name, bool* found) {
  const char* v = std::getenv(name.c_str());
  if (found) *found = v != nullptr;
  return v ? v : "";
}

std::string localTimeText(char dateSep) {
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d%c%02d%c%02d %02d:%02d:%02d", tm.tm_year + 1900, dateSep,
                tm.tm_mon + 1, dateSep, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

}  // namespace base
