/*
 * Expands printf-like templates into text. formatArgs walks the template once and passes each verb
 * with the next argument to render, then pads the result to the width asked for. The argument's
 * own kind, more than the verb, decides how it is written, so a mismatch cannot misread memory.
 * Mistakes in a template do not fail: a marker beginning with %! appears in the output instead.
 * Durations, quoted text and hex bytes have functions of their own, which render shares with
 * outside callers.
 */
#include "base/format.h"

#include <cstdio>

#include "base/utf.h"

namespace base {

namespace {

// Decimal text of value / 10^digits with the trailing zeros of the fraction
// dropped ("1.500" -> "1.5", "2.000" -> "2").
std::string fixedPoint(uint64_t value, int digits) {
  uint64_t scale = 1;
  for (int i = 0; i < digits; ++i) scale *= 10;
  std::string out = std::to_string(value / scale);
  uint64_t frac = value % scale;
  if (frac == 0) return out;
  std::string f = std::to_string(frac);
  // Puts back the zeros that to_string loses: 1050 with 3 digits leaves 50, padded to 050 and
  // trimmed to give 1.05. The count cannot go below zero, since frac is less than scale.
  f.insert(0, static_cast<size_t>(digits) - f.size(), '0');
  while (!f.empty() && f.back() == '0') f.pop_back();
  return out + "." + f;
}

// Width counts bytes, not characters, and longer text is never cut. Left alignment wins over zero
// filling.
std::string pad(std::string s, size_t width, bool left, bool zero) {
  if (s.size() >= width) return s;
  size_t n = width - s.size();
  if (left) return s + std::string(n, ' ');
  if (zero) {
    // Zeros go between the sign and the digits: -5 at width 4 becomes -005.
    size_t signLen = (!s.empty() && (s[0] == '-' || s[0] == '+')) ? 1 : 0;
    return s.substr(0, signLen) + std::string(n, '0') + s.substr(signLen);
  }
  return std::string(n, ' ') + s;
}

std::string hexOf(uint64_t v, bool upper) {
  char buf[32];
  std::snprintf(buf, sizeof buf, upper ? "%llX" : "%llx", static_cast<unsigned long long>(v));
  return buf;
}

std::string defaultText(const FormatArg& a) {
  switch (a.kind()) {
    case FormatArg::Kind::Int: return std::to_string(a.intValue());
    case FormatArg::Kind::Uint: return std::to_string(a.uintValue());
    case FormatArg::Kind::Bool: return a.uintValue() ? "true" : "false";
    case FormatArg::Kind::Dur: return durationText(Duration(a.intValue()));
    case FormatArg::Kind::Text:
    case FormatArg::Kind::Err: return std::string(a.textValue());
  }
  return {};
}

std::string render(char verb, const FormatArg& a) {
  using K = FormatArg::Kind;
  switch (verb) {
    // These verbs are interchangeable, so %d with a text argument prints the text.
    case 'd':
    case 's':
    case 'v':
    case 'w': return defaultText(a);
    case 'q': return quote(defaultText(a));
    case 'x':
    case 'X':
      if (a.kind() == K::Int) {
        int64_t v = a.intValue();
        // Negated as unsigned, because the smallest int64_t has no positive counterpart. -255
        // gives -ff.
        return v < 0 ? "-" + hexOf(0 - static_cast<uint64_t>(v), verb == 'X')
                     : hexOf(static_cast<uint64_t>(v), verb == 'X');
      }
      if (a.kind() == K::Uint || a.kind() == K::Bool) return hexOf(a.uintValue(), verb == 'X');
      {
        // Other kinds are written as the bytes of their default text: Az gives 417a for x and 417A
        // for X.
        std::string h = hexUpper(defaultText(a));
        if (verb == 'x') {
          for (char& c : h) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        }
        return h;
      }
    default: return std::string("%!") + verb;
  }
}

}  // namespace

std::string durationText(Duration d) {
  int64_t ns = d.count();
  if (ns == 0) return "0s";
  std::string sign;
  uint64_t u = static_cast<uint64_t>(ns);
  if (ns < 0) {
    sign = "-";
    // Unsigned arithmetic gives the right magnitude even for the smallest int64_t.
    u = 0 - u;
  }
  // Below one second a single unit is used, with a fraction if needed: 1500 ns gives 1.5µs.
  if (u < 1000ULL) return sign + std::to_string(u) + "ns";
  if (u < 1000000ULL) return sign + fixedPoint(u, 3) + "µs";
  if (u < 1000000000ULL) return sign + fixedPoint(u / 1, 6) + "ms";
  const uint64_t nsPerSec = 1000000000ULL;
  uint64_t hours = u / (3600 * nsPerSec);
  u %= 3600 * nsPerSec;
  uint64_t minutes = u / (60 * nsPerSec);
  u %= 60 * nsPerSec;
  std::string out = sign;
  if (hours > 0) out += std::to_string(hours) + "h";
  // Once hours are written, minutes follow even when zero, and seconds are always there: 3600.5 s
  // gives 1h0m0.5s.
  if (hours > 0 || minutes > 0) out += std::to_string(minutes) + "m";
  return out + fixedPoint(u, 9) + "s";
}

std::string quote(std::string_view text) {
  static const char* hex = "0123456789abcdef";
  std::string out = "\"";
  size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    size_t len = 0;
    uint32_t cp = 0;
    // A byte that is not valid UTF-8 is escaped alone, and decoding resumes at the next one, so
    // nothing is lost: 0xFF becomes \xff.
    if (!decodeUtf8(text, i, &cp, &len)) {
      out += "\\x";
      out += hex[c >> 4];
      out += hex[c & 15];
      ++i;
      continue;
    }
    switch (cp) {
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      default:
        if (cp < 0x20 || cp == 0x7f) {
          out += "\\x";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else if (cp >= 0x80 && cp < 0xa0) {
          out += "\\u00";
          out += hex[cp >> 4];
          out += hex[cp & 15];
        } else {
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string hexUpper(std::string_view bytes) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.size() * 2);
  // Unsigned, so that bytes from 0x80 up do not become negative indexes.
  for (unsigned char c : bytes) {
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

std::string formatArgs(std::string_view fmt, const std::vector<FormatArg>& args) {
  std::string out;
  size_t next = 0;
  for (size_t i = 0; i < fmt.size(); ++i) {
    char c = fmt[i];
    if (c != '%') {
      out += c;
      continue;
    }
    if (i + 1 >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    bool left = false, zero = false;
    size_t j = i + 1;
    // Flags come before the width, so 08 reads as zero filling and width 8, while 10 is a width of
    // ten.
    for (; j < fmt.size() && (fmt[j] == '-' || fmt[j] == '0' || fmt[j] == '+'); ++j) {
      if (fmt[j] == '-') left = true;
      if (fmt[j] == '0') zero = true;
    }
    size_t width = 0;
    for (; j < fmt.size() && fmt[j] >= '0' && fmt[j] <= '9'; ++j) {
      width = width * 10 + static_cast<size_t>(fmt[j] - '0');
      // Capped inside the loop, so that a long run of digits can neither overflow nor ask for huge
      // padding.
      if (width > 4096) width = 4096;
    }
    if (j >= fmt.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = fmt[j];
    // Set before the branches below, so that each of them resumes after the verb.
    i = j;
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += std::string("%!") + verb + "(MISSING)";
      continue;
    }
    // An unknown verb uses up its argument too, which keeps later ones in step. Arguments left
    // over at the end are ignored.
    out += pad(render(verb, args[next++]), width, left, zero);
  }
  return out;
}

}  // namespace base
