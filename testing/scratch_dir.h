// A fresh folder for one test, removed with everything in it at the end.
#pragma once

#include <string>

namespace testsupport {

class ScratchDir {
 public:
  // A new folder below `parent`; by default below the system's temporary
  // folder.
  explicit ScratchDir(const std::string& parent = "");
  // Removes the folder, also what a test made read-only or immutable in it.
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;

  // The folder as UTF-8 text.
  const std::string& path() const { return path_; }
  // A path inside the folder, as UTF-8 text ("sub/name" is fine).
  std::string operator/(const std::string& name) const;

 private:
  std::string path_;
};

}  // namespace testsupport
