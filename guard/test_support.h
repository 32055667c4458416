// Helpers shared by the guard's tests: capturing log lines, and fake
// Windows tools ("tasklist", "netstat", "taskkill") first on PATH.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "guard/log_stream.h"
#include "guard/options.h"

namespace guard::testing {

// Routes logPrint (file mode, no prefix) into memory for the test's life.
class LogCapture {
 public:
  LogCapture() {
    isConsoleMode = false;
    isLogEnabled = true;
    logstream::setPrefix(false, "");
    logstream::setWriter([this](const std::string& line) {
      std::lock_guard<std::mutex> lock(mu_);
      lines_.push_back(line.substr(0, line.size() - 1));
    });
  }
  ~LogCapture() {
    logstream::setWriter(logstream::standardError());
    logstream::setPrefix(true, "");
  }

  std::vector<std::string> lines() const {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }
  size_t count(const std::string& line) const {
    auto all = lines();
    return static_cast<size_t>(std::count(all.begin(), all.end(), line));
  }
  // Position of the first line equal to `line`, or -1.
  int indexOf(const std::string& line) const {
    auto all = lines();
    auto it = std::find(all.begin(), all.end(), line);
    return it == all.end() ? -1 : static_cast<int>(it - all.begin());
  }
  bool containsPrefix(const std::string& prefix) const {
    for (const std::string& l : lines())
      if (l.rfind(prefix, 0) == 0) return true;
    return false;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace guard::testing
