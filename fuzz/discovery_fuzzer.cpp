// Feeds arbitrary text to the parsers of the system tools' output (tasklist
// CSV rows, netstat -ano listeners), to the decimal parser they share and to
// the cloud-phone test of device serials.
#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "guard/disconnect.h"
#include "guard/discovery.h"

namespace {

// What the decimal parser must accept: an optional sign, then at least one
// digit and nothing else, within int.
bool referenceDecimal(std::string_view text, int* value) {
  size_t i = (!text.empty() && (text[0] == '+' || text[0] == '-')) ? 1 : 0;
  if (i == text.size()) return false;
  for (size_t j = i; j < text.size(); ++j) {
    if (text[j] < '0' || text[j] > '9') return false;
  }
  std::string copy(text);
  errno = 0;
  long long v = std::strtoll(copy.c_str(), nullptr, 10);
  if (errno == ERANGE || v < INT_MIN || v > INT_MAX) return false;
  *value = static_cast<int>(v);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  for (const ADBProcessInfo& row : guard::parseTasklistRows(text)) {
    if (row.Port != 0 || row.Name.find('\n') != std::string::npos) std::abort();
  }

  // The netstat parser is asked about a PID taken from the input itself, so
  // that matching rows are found as often as missing ones.
  int pid = 0;
  size_t space = text.find(' ');
  if (space != std::string_view::npos) (void)guard::parseDecimal(text.substr(0, space), &pid);
  std::vector<int> ports = guard::parseListeningPorts(text, pid);
  for (size_t i = 0; i < ports.size(); ++i) {
    if (std::find(ports.begin() + i + 1, ports.end(), ports[i]) != ports.end()) std::abort();
  }

  for (int found : guard::parseGuardPids(text, pid)) {
    if (found == pid) std::abort();
  }

  int got = 0, want = 0;
  bool ok = guard::parseDecimal(text, &got);
  if (ok != referenceDecimal(text, &want) || (ok && got != want)) std::abort();

  if (isCloudPhone(text) && text.find(':') == std::string_view::npos) std::abort();
  return 0;
}
