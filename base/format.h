// printf-style formatting with the placeholders our log and error texts use.
//
//   %d  an integer in decimal            %s  a text unchanged
//   %v  a value's default text (an error's message, a duration's text)
//   %q  a text in double quotes, backslash escapes for \ " and controls
//   %X  bytes (or an integer) as upper-case hex; %x the same in lower case
//   %w  the text of a wrapped error       %%  one percent sign
//
// Flags "-" and "0" and a decimal width are understood ("%04x", "%-10s").
// Arguments are type-checked at run time: a verb with no argument left
// prints "%!v(MISSING)", extra arguments are ignored.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"

namespace base {

using Duration = std::chrono::nanoseconds;

// The text of a measured time: "350ms", "1.5s", "1m2.5s", "12.345µs", "0s".
std::string durationText(Duration d);

// Quotes a text: "\"a\\\\b\"" for a\b. Printable characters (Chinese
// included) stay as they are; invalid UTF-8 bytes become \xNN.
std::string quote(std::string_view text);

// Bytes as upper-case hexadecimal, two digits a byte, no separators.
std::string hexUpper(std::string_view bytes);

// One argument of format(). Built implicitly from the types we log.
class FormatArg {
 public:
  enum class Kind { Int, Uint, Text, Err, Dur, Bool };

  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_signed_v<T>,
                                      int> = 0>
  FormatArg(T v) : kind_(Kind::Int), i_(static_cast<int64_t>(v)) {}
  template <class T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool> &&
                                          std::is_unsigned_v<T>,
                                      int> = 0>
  FormatArg(T v) : kind_(Kind::Uint), u_(static_cast<uint64_t>(v)) {}
  FormatArg(bool v) : kind_(Kind::Bool), u_(v ? 1 : 0) {}
  FormatArg(const char* v) : kind_(Kind::Text), text_(v ? v : "") {}
  FormatArg(std::string_view v) : kind_(Kind::Text), text_(v) {}
  FormatArg(const std::string& v) : kind_(Kind::Text), text_(v) {}
  FormatArg(const Error& v) : kind_(Kind::Err), text_(v.message()) {}
  template <class Rep, class Period>
  FormatArg(std::chrono::duration<Rep, Period> d)
      : kind_(Kind::Dur), i_(std::chrono::duration_cast<Duration>(d).count()) {}

  Kind kind() const { return kind_; }
  int64_t intValue() const { return i_; }
  uint64_t uintValue() const { return u_; }
  std::string_view textValue() const { return text_; }

 private:
  Kind kind_;
  int64_t i_ = 0;
  uint64_t u_ = 0;
  std::string_view text_;
};

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args);

template <class... Args>
std::string format(std::string_view fmt, const Args&... args) {
  return formatArgs(fmt, std::vector<FormatArg>{FormatArg(args)...});
}

}  // namespace base
