// A folder the program keeps things of its own in, or removes things from,
// worked in through an open handle: what lies below it is reached one
// element at a time from the folder above, never through a link. Any
// program of the same user may put a symbolic link or a junction where a
// folder or file of ours was, and a program that removed or wrote through
// it would remove or write whatever it leads to (with the rights of an
// updater that may run elevated). So a link, a junction or any other
// reparse point met here is the link itself: removed as the link, never
// opened through, never descended into.
//
// Windows (held_folder_win32.cpp): each folder is held open without delete
// sharing, so that it can be neither renamed nor removed while it is held;
// what is in it is opened relative to that handle (NtCreateFile with the
// folder as its root) with FILE_OPEN_REPARSE_POINT, judged by the
// attributes of what was opened, and removed through its own handle.
// POSIX (held_folder_posix.cpp): the folder's descriptor, and openat,
// fstatat and unlinkat on it, with O_NOFOLLOW.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/append_file.h"
#include "base/error.h"
#include "base/file_stamp.h"

namespace base {

class HeldFolder {
 public:
  struct Impl;
  explicit HeldFolder(std::unique_ptr<Impl> impl);
  ~HeldFolder();  // lets go of the folder
  HeldFolder(const HeldFolder&) = delete;
  HeldFolder& operator=(const HeldFolder&) = delete;

  // Opens the folder at `path`, through whatever links the path itself
  // holds: the caller chose that folder (the application folder, its
  // per-user folder, a folder of the update's targets).
  static Result<std::unique_ptr<HeldFolder>> open(const std::string& path);

  // The path it was opened by (the parent's path and its name, for one
  // opened in another): for messages, and for the calls that take paths.
  const std::string& path() const;

  // What is in it, each entry itself (a link is listed as a link).
  Result<std::vector<StampedEntry>> list() const;

  // The real folder `name` in it, opened and held; a link there, or
  // anything that is no folder, is an error.
  Result<std::unique_ptr<HeldFolder>> openFolder(const std::string& name) const;
  // Makes the folder `name` in it, where nothing may have that name yet,
  // and holds it.
  Result<std::unique_ptr<HeldFolder>> makeFolder(const std::string& name) const;

  // Removes `name` as what it is: a file or a link itself (whatever it
  // leads to stays), a real folder with everything in it, each folder below
  // opened as this one opens them. What cannot be removed stays; the first
  // error.
  Error removeTree(const std::string& name) const;
  // Removes `name` when it is a file or a link; a real folder stays (an
  // error).
  Error removeFileOrLink(const std::string& name) const;
  // Removes `name` when it is an empty real folder.
  Error removeEmptyFolder(const std::string& name) const;

  // The whole content of the (small) file `name`, opened without following.
  Result<std::string> readFile(const std::string& name) const;
  // A new file `name` to append to; an error when anything, a link too,
  // has that name already.
  Result<std::unique_ptr<AppendFile>> createAppendFile(const std::string& name) const;

  // Makes everything written to the folder's volume durable, as
  // base::flushVolume. Windows: a new file of its own made in the folder
  // (never one that is there already, never through a link) and removed
  // with its handle; POSIX: syncfs.
  Error flushVolume() const;

  // Removes the folder itself with everything in it, when it was opened by
  // openFolder or makeFolder and is still the entry of that name in its
  // parent. The object holds nothing afterwards.
  Error removeWhole();

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace base
