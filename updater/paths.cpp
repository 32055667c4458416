#include "updater/paths.h"

namespace updater {

namespace {

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// Index just past the path element that starts at `from`.
size_t elementEnd(std::string_view path, size_t from) {
  while (from < path.size() && !isSeparator(path[from])) ++from;
  return from;
}

bool equalsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// "\\server\share" after the two leading separators at `start`: the end of
// the share element, or 0 when server or share is missing.
size_t serverShareEnd(std::string_view path, size_t start) {
  size_t serverEnd = elementEnd(path, start);
  if (serverEnd == start || serverEnd >= path.size()) return 0;
  size_t shareStart = serverEnd + 1;
  size_t shareEnd = elementEnd(path, shareStart);
  if (shareEnd == shareStart) return 0;
  return shareEnd;
}

bool isUnc(std::string_view path) {
  return volumeNameLength(path) > 2;
}

}  // namespace

size_t volumeNameLength(std::string_view path) {
  if (path.size() >= 2 && path[1] == ':' && isLetter(path[0])) return 2;
  if (path.size() < 3 || !isSeparator(path[0]) || !isSeparator(path[1])) return 0;
  // Device paths: "\\.\X" and "\\?\X" name the device X; "\\?\UNC\s\h" is
  // the long form of "\\s\h".
  if ((path[2] == '.' || path[2] == '?') && (path.size() == 3 || isSeparator(path[3]))) {
    if (path.size() <= 4) return path.size();
    size_t devEnd = elementEnd(path, 4);
    if (equalsIgnoreCase(path.substr(4, devEnd - 4), "UNC") && devEnd < path.size()) {
      size_t end = serverShareEnd(path, devEnd + 1);
      return end ? end : path.size();
    }
    return devEnd;
  }
  if (isSeparator(path[2])) return 0;
  return serverShareEnd(path, 2);
}

std::string cleanPath(std::string_view original) {
  const size_t volLen = volumeNameLength(original);
  std::string volume(original.substr(0, volLen));
  for (char& c : volume) {
    if (c == '/') c = '\\';
  }
  std::string_view path = original.substr(volLen);
  if (path.empty()) {
    // "\\server\share" is complete as it is; a bare drive or nothing at all
    // means the current directory (on that drive).
    if (volLen > 1 && original[1] != ':') return volume;
    return volume + ".";
  }

  const bool rooted = isSeparator(path[0]);
  std::string out;
  size_t r = 0;
  size_t dotdot = 0;  // out.size() up to which ".." may not backtrack
  if (rooted) {
    out.push_back('\\');
    r = 1;
    dotdot = 1;
  }
  const size_t n = path.size();
  while (r < n) {
    if (isSeparator(path[r])) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || isSeparator(path[r + 1]))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || isSeparator(path[r + 2]))) {
      r += 2;
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '\\') --w;
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) out.push_back('\\');
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back('\\');
      size_t end = elementEnd(path, r);
      out.append(path.substr(r, end - r));
      r = end;
    }
  }
  if (out.empty()) out = ".";
  // A relative result such as "c:" (from "a\..\c:") would read as a drive;
  // keep it relative.
  if (volLen == 0 && !rooted && volumeNameLength(out) == 2) out = ".\\" + out;
  return volume + out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  if (a.size() == 2 && a[1] == ':') {
    // A bare drive stays relative to that drive's current directory.
    return cleanPath(std::string(a) + std::string(b));
  }
  std::string joined = cleanPath(std::string(a) + "\\" + std::string(b));
  if (!isUnc(joined) || isUnc(cleanPath(a))) return joined;
  // Two parts that are not UNC paths ("\" and "\server\share") must not
  // become one by being put side by side.
  std::string head = cleanPath(a);
  std::string tail = cleanPath(b);
  if (!head.empty() && head.back() == '\\') return head + tail;
  return head + "\\" + tail;
}

std::string folderOf(std::string_view path) {
  const size_t volLen = volumeNameLength(path);
  const size_t sep = path.find_last_of("\\/");
  if (sep == std::string_view::npos || sep < volLen) return std::string(path.substr(0, volLen));
  if (sep == volLen) return std::string(path.substr(0, sep + 1));
  return std::string(path.substr(0, sep));
}

}  // namespace updater
