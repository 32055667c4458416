#include <fstream>
#include <string>

#include "base/proc_stat_posix.h"
#include "base/process_start.h"

namespace base {

std::optional<uint64_t> startTimeFromProcStat(std::string_view stat) {
  // The name may hold spaces and parentheses, so the fields are counted
  // from the last ")". The start time is the 22nd field, the 20th after
  // the name.
  const size_t nameEnd = stat.rfind(')');
  if (nameEnd == std::string_view::npos) return std::nullopt;
  size_t at = nameEnd + 1;
  std::string_view field;
  for (int i = 0; i < 20; ++i) {
    at = stat.find_first_not_of(" \t\n", at);
    if (at == std::string_view::npos) return std::nullopt;
    size_t end = stat.find_first_of(" \t\n", at);
    if (end == std::string_view::npos) end = stat.size();
    field = stat.substr(at, end - at);
    at = end;
  }
  uint64_t ticks = 0;
  for (char c : field) {
    if (c < '0' || c > '9') return std::nullopt;
    ticks = ticks * 10 + static_cast<uint64_t>(c - '0');
  }
  return ticks;
}

std::optional<uint64_t> processStartTime(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat;
  if (!std::getline(in, stat)) return std::nullopt;
  return startTimeFromProcStat(stat);
}

}  // namespace base
