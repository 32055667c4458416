#include "base/cmdline.h"

namespace base {

namespace {

bool needsQuotes(const std::string& arg) {
  return arg.empty() || arg.find_first_of(" \t\n\v\"") != std::string::npos;
}

bool isBlank(char c) { return c == ' ' || c == '\t'; }

}  // namespace

std::string quoteWindowsArg(const std::string& arg) {
  if (!needsQuotes(arg)) return arg;
  std::string out = "\"";
  size_t backslashes = 0;
  for (char c : arg) {
    if (c == '\\') {
      ++backslashes;
      continue;
    }
    if (c == '"') {
      // Backslashes in front of a quote are escapes: double them, then
      // escape the quote itself.
      out.append(backslashes * 2 + 1, '\\');
    } else {
      out.append(backslashes, '\\');
    }
    backslashes = 0;
    out += c;
  }
  // The closing quote follows: the trailing backslashes must not escape it.
  out.append(backslashes * 2, '\\');
  out += '"';
  return out;
}

std::string buildWindowsCommandLine(const std::vector<std::string>& argv) {
  std::string out;
  for (size_t i = 0; i < argv.size(); ++i) {
    if (i > 0) out += ' ';
    const std::string& arg = argv[i];
    // The program name is split without escape processing: a path (which
    // cannot hold a quote) only needs plain surrounding quotes.
    if (i == 0 && arg.find('"') == std::string::npos && !arg.empty() && arg.back() != '\\') {
      out += needsQuotes(arg) ? "\"" + arg + "\"" : arg;
    } else {
      out += quoteWindowsArg(arg);
    }
  }
  return out;
}

std::vector<std::string> splitWindowsCommandLine(const std::string& commandLine) {
  std::vector<std::string> args;
  const size_t n = commandLine.size();
  if (n == 0) return args;
  size_t i = 0;

  // The program name: up to the next quote when it starts with one,
  // otherwise up to the first blank. Backslashes are plain characters here.
  std::string first;
  if (commandLine[0] == '"') {
    i = 1;
    while (i < n && commandLine[i] != '"') first += commandLine[i++];
    if (i < n) ++i;
  } else {
    while (i < n && !isBlank(commandLine[i])) first += commandLine[i++];
  }
  args.push_back(first);
  while (i < n && isBlank(commandLine[i])) ++i;

  // The arguments: 2n backslashes + quote give n backslashes and toggle
  // quoting, 2n+1 backslashes + quote give n backslashes and a literal
  // quote; inside quotes a doubled quote gives a literal quote and ends the
  // quoted part.
  while (i < n) {
    std::string arg;
    bool inQuotes = false;
    size_t backslashes = 0;
    for (; i < n; ++i) {
      char c = commandLine[i];
      if (c == '\\') {
        ++backslashes;
        continue;
      }
      if (c == '"') {
        arg.append(backslashes / 2, '\\');
        if (backslashes % 2 == 1) {
          arg += '"';
        } else if (inQuotes && i + 1 < n && commandLine[i + 1] == '"') {
          arg += '"';
          ++i;
          inQuotes = false;
        } else {
          inQuotes = !inQuotes;
        }
        backslashes = 0;
        continue;
      }
      arg.append(backslashes, '\\');
      backslashes = 0;
      if (!inQuotes && isBlank(c)) break;
      arg += c;
    }
    arg.append(backslashes, '\\');
    args.push_back(arg);
    while (i < n && isBlank(commandLine[i])) ++i;
  }
  return args;
}

}  // namespace base
