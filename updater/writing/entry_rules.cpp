/*
 * Tests entry names and target paths, and both builds and parses the file name of a staged
 * updater. Containment is decided on text: folder and target are made full paths in one spelling,
 * and the folder must be a prefix of the target. Name checks go element by element, taking either
 * slash as a separator.
 */
#include "updater/writing/entry_rules.h"

#include <cstdlib>

#include "base/files.h"
#include "base/format.h"
#include "base/process.h"
#include "base/text.h"
#include "updater/paths.h"
#include "updater/writing/room_layout.h"

namespace updater {

namespace {

// Full paths compared with "\" as the separator on both builds; a root such
// as "C:\" already ends in one.
std::string withTrailingSeparator(std::string full) {
  for (char& c : full) {
    if (c == '/') c = '\\';
  }
  // Without the closing separator the folder "C:\app" would be a prefix of "C:\application".
  if (full.empty() || full.back() != '\\') full += '\\';
  return full;
}

// The device names Windows keeps in every folder; the digits include the
// superscripts ¹ ² ³, which Windows takes for digits there.
bool isDeviceName(std::string_view element) {
  // Only the part before the first dot counts, less its trailing spaces, so "NUL .txt" gives
  // "nul".
  std::string stem = base::asciiLower(element.substr(0, element.find('.')));
  while (!stem.empty() && stem.back() == ' ') stem.pop_back();
  if (stem == "con" || stem == "prn" || stem == "aux" || stem == "nul") return true;
  if (stem.size() < 4 || (stem.compare(0, 3, "com") != 0 && stem.compare(0, 3, "lpt") != 0)) return false;
  // "com1" leaves "1" and matches; "com10" leaves two characters and "com0" a digit out of range,
  // so neither does.
  const std::string digit = stem.substr(3);
  return (digit.size() == 1 && digit[0] >= '1' && digit[0] <= '9') || digit == "\xC2\xB9" || digit == "\xC2\xB2" ||
         digit == "\xC2\xB3";
}

}  // namespace

// Only the last element counts, whatever its case or folder: "tools/Run.BAT" and "run.bat/" both
// match.
bool shouldSkipFile(const std::string& name) {
  std::string n = name;
  while (!n.empty() && (n.back() == '/' || n.back() == '\\')) n.pop_back();
  const std::string last = base::asciiLower(base::lastPathElement(n));
  return last == "update.zip" || last == "run.bat" || last == "updater.exe";
}

bool isUpdaterArchiveFile(const std::string& name) {
  // No character outside ASCII folds to a letter of "updater.exe", so an
  // ASCII comparison decides as Unicode simple case folding does.
  return base::asciiLower(cleanPath(name)) == "updater.exe";
}

FolderBounds::FolderBounds(const std::string& dir) {
  auto full = base::fullPath(dir);
  // On failure prefix_ stays empty, and resolve() then refuses every target.
  if (full.ok()) prefix_ = withTrailingSeparator(full.value);
}

// The folder itself resolves to exactly prefix_; it is no place for a file.
bool FolderBounds::holdsFile(const std::string& target) const {
  std::string full = resolve(target);
  return !full.empty() && full != prefix_;
}

// Gives the target's full path with a closing separator, or "" when it is outside or cannot be
// resolved. The prefix is compared byte by byte, so case matters.
std::string FolderBounds::resolve(const std::string& target) const {
  if (prefix_.empty()) return "";
  auto full = base::fullPath(target);
  if (!full.ok()) return "";
  std::string t = withTrailingSeparator(full.value);
  return t.compare(0, prefix_.size(), prefix_) == 0 ? t : "";
}

bool isInsideFolder(const std::string& destDir, const std::string& target) {
  return FolderBounds(destDir).holds(target);
}

bool isFileTargetInsideFolder(const std::string& destDir, const std::string& target) {
  return FolderBounds(destDir).holdsFile(target);
}

std::string reservedElement(std::string_view name) {
  for (size_t start = 0; start < name.size();) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    const std::string_view element = name.substr(start, end - start);
    if (isReservedName(element)) return std::string(element);
    start = end + 1;
  }
  return "";
}

std::string nameProblem(std::string_view name) {
  if (name.find(':') != std::string_view::npos) return "名称中有冒号";
  for (size_t start = 0; start <= name.size();) {
    size_t end = name.find_first_of("\\/", start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view element = name.substr(start, end - start);
    // Empty elements, from doubled or closing separators, and the dot elements are passed over
    // here, or ".." would fail as a name ending in a dot.
    if (!element.empty() && element != "." && element != "..") {
      // Windows drops such endings, so "a.txt." would land on "a.txt".
      if (element.back() == '.' || element.back() == ' ') return "名称以点或空格结尾";
      if (isDeviceName(element)) return base::format("%s 是设备名", element);
    }
    start = end + 1;
  }
  return "";
}

// The process id keeps updaters running side by side from sharing a staged file;
// stagedUpdaterProcess() reads it back.
std::string stagedUpdaterPath(const std::string& destDir) {
  return joinPath(destDir, base::format("updater.exe.%d.pending", base::currentProcessId()));
}

// "updater.exe.4711.pending.tmp" gives 4711; a name of another form gives 0.
int stagedUpdaterProcess(std::string_view fileName) {
  std::string name = base::asciiLower(fileName);
  if (name.size() > 4 && name.compare(name.size() - 4, 4, ".tmp") == 0) name.resize(name.size() - 4);
  const std::string head = "updater.exe.", tail = ".pending";
  // The length test leaves at least one character between head and tail.
  if (name.size() <= head.size() + tail.size() || name.compare(0, head.size(), head) != 0 ||
      name.compare(name.size() - tail.size(), tail.size(), tail) != 0) {
    return 0;
  }
  const std::string digits = name.substr(head.size(), name.size() - head.size() - tail.size());
  // Nine digits always fit an int, so atoi cannot overflow.
  if (digits.size() > 9 || digits.find_first_not_of("0123456789") != std::string::npos) return 0;
  return std::atoi(digits.c_str());
}

}  // namespace updater
