#include "guard/log_stream.h"

#include <mutex>

#include "base/system_info.h"
#include "guard/console.h"

namespace logstream {

namespace {

struct State {
  std::mutex mu;
  Writer writer = standardError();
  bool dateTime = true;
  std::string sourceTag;
};

State& state() {
  static State s;
  return s;
}

}  // namespace

// Through the console writers, so that a line shows as Unicode on a console
// whatever its code page, and is UTF-8 bytes when redirected.
Writer standardError() {
  return [](const std::string& line) { guard::console::writeStderr(line); };
}
Writer standardOutput() {
  return [](const std::string& line) { guard::console::writeStdout(line); };
}

void setWriter(Writer writer) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.writer = std::move(writer);
}

void setPrefix(bool dateTime, std::string sourceTag) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  s.dateTime = dateTime;
  s.sourceTag = std::move(sourceTag);
}

void output(std::string_view message) {
  State& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (!s.writer) return;
  std::string line;
  if (s.dateTime) line += base::localTimeText('/') + " ";
  if (!s.sourceTag.empty()) line += s.sourceTag + ": ";
  line += message;
  if (line.empty() || line.back() != '\n') line += '\n';
  s.writer(line);
}

}  // namespace logstream
