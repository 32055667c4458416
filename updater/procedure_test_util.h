// Helpers shared by the native tests of the update procedure: a scratch
// folder, small file utilities, a snapshot of a folder tree, and archives
// made by real tools (Python's zipfile, Info-ZIP zip, 7z).
#pragma once

#include <map>
#include <string>
#include <vector>

namespace updater::testing {

// A fresh folder under the system's temporary folder, removed by the
// destructor.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

void writeFile(const std::string& path, const std::string& content);  // parents created
std::string readFile(const std::string& path);                         // "" when missing
bool exists(const std::string& path);

// Every file and folder below `root`: relative path -> content (folders map
// to "<dir>").
std::map<std::string, std::string> snapshot(const std::string& root);

// One entry of an archive made with Python's zipfile.
struct ZipItem {
  std::string name;          // stored name bytes
  std::string data;
  bool directory = false;
  bool utf8Flag = false;     // general-purpose bit 11
  bool deflate = true;
};
void makeZipWithPython(const std::string& zipPath, const std::vector<ZipItem>& items);

// Archives of a folder tree made by the command-line tools, run inside
// `folder` so that names are relative.
void makeZipWithInfoZip(const std::string& zipPath, const std::string& folder);
void makeZipWith7z(const std::string& zipPath, const std::string& folder);

// Runs a shell command; fails the test when it does not exit with 0.
void run(const std::string& command);

std::string gbk(const std::string& utf8);  // the GBK bytes of a text (iconv)

}  // namespace updater::testing

namespace updater::testing {

// A folder of fake programs put first on PATH for the life of the object.
// Each program is a shell script; `recordTo` gets one line per call: the
// program's name and its arguments.
class FakeTools {
 public:
  explicit FakeTools(const std::string& folder);
  ~FakeTools();
  // A script that records its call, then runs `body` (shell).
  void add(const std::string& name, const std::string& recordTo, const std::string& body = "exit 0");

 private:
  std::string folder_, oldPath_;
};

// The output of a shell command.
std::string capture(const std::string& command);

}  // namespace updater::testing
