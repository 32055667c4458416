/*
 * Builds a room's name from this process's id and start time, and reads such a name back into its
 * owner. Numbers are parsed strictly, so "012" yields no owner. The reserved-name test ignores
 * letter case, while reading an owner needs the exact prefix.
 */
#include "updater/writing/room_layout.h"

#include <charconv>

#include "base/format.h"
#include "base/process.h"
#include "base/process_start.h"
#include "base/text.h"

namespace updater {

namespace {

// A decimal number without leading zeros, all of `text`.
template <class Number>
bool parseNumber(std::string_view text, Number* number) {
  if (text.empty() || (text.size() > 1 && text[0] == '0')) return false;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), *number);
  // An overflowing number sets ec, and trailing characters, as in "12.probe", leave end short of
  // the text's end; both are refused.
  return ec == std::errc() && end == text.data() + text.size();
}

}  // namespace

bool isReservedName(std::string_view element) {
  if (element.size() < kReservedPrefix.size()) return false;
  for (size_t i = 0; i < kReservedPrefix.size(); ++i) {
    if (base::asciiLower(element[i]) != kReservedPrefix[i]) return false;
  }
  return true;
}

const RoomOwner& thisProcess() {
  static const RoomOwner self = [] {
    RoomOwner o;
    o.pid = base::currentProcessId();
    o.start = base::processStartTime(o.pid);
    return o;
  }();
  return self;
}

std::string roomName(int n) {
  const RoomOwner& self = thisProcess();
  std::string name = base::format("%s%d", kReservedPrefix, self.pid);
  if (self.start) name += base::format("-s%d", *self.start);
  if (n > 1) name += base::format("-%d", n);
  return name;
}

std::optional<RoomOwner> roomOwner(std::string_view name) {
  if (name.compare(0, kReservedPrefix.size(), kReservedPrefix) != 0) return std::nullopt;
  std::string_view rest = name.substr(kReservedPrefix.size());
  const size_t dash = rest.find('-');
  RoomOwner owner;
  size_t pid = 0;
  // Parsed as size_t and capped before the cast to int, so the id keeps its value; without a dash,
  // substr takes the whole rest.
  if (!parseNumber(rest.substr(0, dash), &pid) || pid == 0 || pid > 0x7fffffff) return std::nullopt;
  owner.pid = static_cast<int>(pid);
  if (dash == std::string_view::npos) return owner;
  rest = rest.substr(dash + 1);
  if (!rest.empty() && rest[0] == 's') {
    const size_t next = rest.find('-');
    uint64_t start = 0;
    // For "s77-2", next is 3, so the two characters after the s are taken: "77".
    if (!parseNumber(rest.substr(1, next == std::string_view::npos ? std::string_view::npos : next - 1), &start)) {
      return std::nullopt;
    }
    owner.start = start;
    if (next == std::string_view::npos) return owner;
    rest = rest.substr(next + 1);
  }
  // "-<n>": a second name of the same process's room.
  size_t n = 0;
  // An empty rest fails here, so "12-" has no owner; n is checked but not returned.
  if (!parseNumber(rest, &n)) return std::nullopt;
  return owner;
}

}  // namespace updater
