/*
 * Collects the log stream's lines in memory while a capture lives. The constructor sets the
 * guard's global logging options and installs a writer that passes each line to the callback and
 * then stores it under the mutex. The queries work on copies taken under that mutex, so lines may
 * arrive meanwhile.
 */
#include "testing/log_capture.h"

#include <algorithm>

#include "guard/log_stream.h"
#include "guard/options.h"

namespace testsupport {

namespace {

std::string withoutLineBreak(const std::string& line) {
  return !line.empty() && line.back() == '\n' ? line.substr(0, line.size() - 1) : line;
}

}  // namespace

LogCapture::LogCapture(OnLine onLine) : onLine_(std::move(onLine)) {
  isConsoleMode = false;
  isLogEnabled = true;
  logstream::setPrefix(false, "");
  logstream::setWriter([this](const std::string& line) {
    // The callback runs before the lock is taken, so it may call lines() or count() without
    // deadlock; its own line is not stored yet.
    if (onLine_) onLine_(withoutLineBreak(line));
    std::lock_guard<std::mutex> lock(mu_);
    written_.push_back(line);
  });
}

LogCapture::~LogCapture() {
  logstream::setWriter(logstream::standardError());
  logstream::setPrefix(true, "");
}

std::vector<std::string> LogCapture::written() const {
  std::lock_guard<std::mutex> lock(mu_);
  return written_;
}

std::vector<std::string> LogCapture::lines() const {
  std::vector<std::string> out = written();
  for (std::string& line : out) line = withoutLineBreak(line);
  return out;
}

size_t LogCapture::count(const std::string& line) const {
  auto all = lines();
  return static_cast<size_t>(std::count(all.begin(), all.end(), line));
}

int LogCapture::indexOf(const std::string& line) const {
  auto all = lines();
  auto it = std::find(all.begin(), all.end(), line);
  return it == all.end() ? -1 : static_cast<int>(it - all.begin());
}

bool LogCapture::containsPrefix(const std::string& prefix) const {
  for (const std::string& l : lines())
    if (l.rfind(prefix, 0) == 0) return true;
  return false;
}

}  // namespace testsupport
