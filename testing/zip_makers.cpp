// The archives made on demand (native builds only: they run the tools).
#include <filesystem>

#include "testing/archives.h"
#include "testing/files.h"
#include "testing/locations.h"
#include "testing/shell.h"

namespace testsupport {

namespace {

// Two lowercase digits per byte, high half first: bytes 0x61 0x0a give 610a. Empty input gives
// "-", so its field does not vanish from a space-separated line.
std::string hex(const std::string& bytes) {
  if (bytes.empty()) return "-";
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : bytes) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

}  // namespace

// Describes the items in a temporary listing beside the archive, fed to the script on standard
// input. A file "a" without data, with deflate set and utf8Flag clear, becomes "deflated raw 61
// -"; hex keeps spaces and newlines in names from splitting a line.
void makeZipWithPython(const std::string& zipPath, const std::vector<ZipItem>& items) {
  std::string listing;
  for (const auto& item : items) {
    listing += item.directory ? "dir" : (item.deflate ? "deflated" : "stored");
    listing += item.utf8Flag ? " utf8 " : " raw ";
    listing += hex(item.name) + " " + hex(item.data) + "\n";
  }
  const std::string listPath = zipPath + ".listing";
  writeFile(listPath, listing);
  run("python3 " + shellQuote(sourcePath("testing/make_archives.py")) + " listing " + shellQuote(zipPath) + " < " + shellQuote(listPath));
  std::filesystem::remove(listPath);
}

void makeZipLikeWindows(const std::string& zipPath, const std::vector<std::string>& names) {
  std::string command = "python3 " + shellQuote(sourcePath("testing/make_archives.py")) + " windows " + shellQuote(zipPath);
  for (const auto& name : names) command += " " + shellQuote(name);
  run(command);
}

std::string windowsEntryData(const std::string& name) { return "content of " + name; }

// The cd makes entry names relative to the folder; a relative zipPath would resolve there too, so
// pass an absolute one.
void makeZipWithInfoZip(const std::string& zipPath, const std::string& folder) {
  run("cd " + shellQuote(folder) + " && LC_ALL=C zip -q -r " + shellQuote(zipPath) + " .");
}

void makeZipWith7z(const std::string& zipPath, const std::string& folder) {
  run("cd " + shellQuote(folder) + " && 7z a -tzip -bd -bso0 -bsp0 " + shellQuote(zipPath) + " . >/dev/null");
}

}  // namespace testsupport
