// Routes the guard's log stream into the test for the capture's life: the
// guard's own lines (logPrint, in file mode and without a prefix) and the
// adb client's trace lines.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace testsupport {

class LogCapture {
 public:
  // Called with each line (without its line break) as it is written, one
  // line at a time, on the thread that writes it.
  using OnLine = std::function<void(const std::string& line)>;

  explicit LogCapture(OnLine onLine = {});
  // The stream writes to standard error again, with its date-and-time
  // prefix.
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // The lines so far, without their line break.
  std::vector<std::string> lines() const;
  // The lines so far exactly as the stream handed them over.
  std::vector<std::string> written() const;
  size_t count(const std::string& line) const;
  // Position of the first line equal to `line`, or -1.
  int indexOf(const std::string& line) const;
  bool containsPrefix(const std::string& prefix) const;

 private:
  OnLine onLine_;
  mutable std::mutex mu_;
  std::vector<std::string> written_;
};

}  // namespace testsupport
