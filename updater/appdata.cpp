/*
 * Decides whether an update entry also goes to the user's profile, and where. resolveAppDataDir
 * turns the two text files into a folder name through resolveBrandDirName and accepts that folder
 * only if a marker shows it is in use. isAppDataSyncable and keepsUserCopy compare lower-cased
 * names with fixed tables. Nothing is cached, so each call sees the files and environment as they
 * are then.
 */
#include "updater/appdata.h"

#include <algorithm>
#include <array>

#include "base/files.h"
#include "base/system_info.h"
#include "base/text.h"
#include "base/utf.h"
#include "updater/md5.h"
#include "updater/paths.h"

namespace updater {

namespace {

// Spelled as looked up on disk, unlike the lower-case tables below, which are compared with
// lower-cased names; an entry with a capital there would never match.
constexpr std::array<const char*, 3> kMarkers = {"Palomir.db", "db", "window.cfg"};
constexpr std::array<const char*, 3> kFolderPrefixes = {"db/", "cache/", "plugin_cache/"};
constexpr std::array<const char*, 5> kTopLevelFiles = {"palomir.db", "palomirrestore.db", "window.cfg",
                                                       "palomir.log", "cloud.log"};
constexpr std::array<const char*, 3> kKeptWhenPresent = {"palomir.db", "window.cfg", "palomirrestore.db"};

// Unicode white space (the characters with the White_Space property).
bool isUnicodeSpace(uint32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

// Leading and trailing white space removed; bytes that are no valid UTF-8
// count as text, so a damaged file is digested as it is.
std::string trimSpace(const std::string& s) {
  // "  soft " gives first 2 and end 6, so substr(2, 4) keeps "soft"; inner white space stays.
  size_t first = std::string::npos, end = 0;
  for (size_t pos = 0; pos < s.size();) {
    uint32_t c;
    size_t len;
    bool valid = base::decodeUtf8(s, pos, &c, &len);
    // An undecodable byte is stepped over singly, so the loop still advances.
    if (!valid) len = 1;
    bool space = valid && isUnicodeSpace(c);
    if (!space) {
      if (first == std::string::npos) first = pos;
      end = pos + len;
    }
    pos += len;
  }
  return first == std::string::npos ? std::string() : s.substr(first, end - first);
}

// Only ASCII letters occur in the names compared against, and no other
// character lower-cases to one of them, so ASCII lower-casing decides the
// same as a full Unicode one.
std::string normalizedName(const std::string& name) {
  std::string out = base::asciiLower(name);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

std::string resolveBrandDirName(const std::string& workDir) {
  auto soft = base::readWholeFile(joinPath(workDir, "datas\\soft.txt"));
  auto up = base::readWholeFile(joinPath(workDir, "datas\\up.txt"));
  if (!soft.ok() && !up.ok()) return "Palomir";
  // A file that cannot be read counts as blank here: "abc\r\n" alone digests "abc|".
  std::string softText = trimSpace(soft.value), upText = trimSpace(up.value);
  if (softText.empty() && upText.empty()) return "Palomir";
  std::string digest = md5Bytes(softText + "|" + upText);
  static const char kHex[] = "0123456789abcdef";
  std::string name = "Palomir-";
  for (size_t i = 0; i < 4; ++i) {
    // Unsigned, because a negative char would index outside kHex; byte 0x5A gives '5' then 'a'.
    auto b = static_cast<unsigned char>(digest[i]);
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

std::string resolveAppDataDir(const std::string& workDir) {
  std::string appData = base::getEnv("APPDATA");
  if (appData.empty()) return "";
  std::string dir = joinPath(appData, resolveBrandDirName(workDir));
  if (!base::isDirectory(dir)) return "";
  for (const char* marker : kMarkers) {
    auto info = base::fileInfo(joinPath(dir, marker));
    if (info.ok() && (info.value.isDirectory || info.value.size > 0)) return dir;
  }
  return "";
}

bool isAppDataSyncable(const std::string& name, bool isDir) {
  std::string n = normalizedName(name);
  for (std::string prefix : kFolderPrefixes) {
    if (n.starts_with(prefix)) return true;
    // Dropping the slash lets the folder "cache" match, while a plain file named "db" does not.
    if (isDir && n == prefix.substr(0, prefix.size() - 1)) return true;
  }
  if (isDir) return false;
  for (const char* exact : kTopLevelFiles) {
    if (n == exact) return true;
  }
  return false;
}

bool keepsUserCopy(const std::string& target) {
  const std::string last = base::asciiLower(base::lastPathElement(target));
  for (const char* kept : kKeptWhenPresent) {
    // Existence decides only for listed names, so a missing database is still written.
    if (last == kept) return base::pathExists(target);
  }
  return false;
}

}  // namespace updater
