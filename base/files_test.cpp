#include "base/files.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>

#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

class FilesTest : public ::testing::Test {
 protected:
  // Paths are formed the way the updater forms them: with backslashes.
  std::string path(const std::string& name) const { return full_ + "\\" + name; }

  static void writeFile(const std::string& p, const std::string& content) {
    auto w = createFile(p);
    ASSERT_TRUE(w.ok()) << w.err.message();
    ASSERT_TRUE(w.value->write(content.data(), content.size()).ok());
    ASSERT_TRUE(w.value->close().ok());
  }

  testsupport::ScratchDir dir_;
  std::string full_ = fullPath(dir_.path()).value;
};

TEST_F(FilesTest, WriteReadReplaceRemove) {
  writeFile(path("a.txt"), "old");
  writeFile(path("a.txt.tmp"), "new content");
  auto info = fileInfo(path("a.txt.tmp"));
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info.value.size, 11u);
  EXPECT_FALSE(info.value.isDirectory);

  ASSERT_TRUE(replaceFile(path("a.txt.tmp"), path("a.txt")).ok());
  EXPECT_FALSE(pathExists(path("a.txt.tmp")));
  EXPECT_EQ(readWholeFile(path("a.txt")).value, "new content");

  // Truncation of an existing file on create.
  writeFile(path("a.txt"), "x");
  EXPECT_EQ(readWholeFile(path("a.txt")).value, "x");

  auto r = openForReading(path("a.txt"));
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r.value->size().value, 1u);
  r.value.reset();

  ASSERT_TRUE(removeFile(path("a.txt")).ok());
  EXPECT_FALSE(pathExists(path("a.txt")));
}

TEST_F(FilesTest, ErrorsCarryCodeAndPath) {
  // ERROR_FILE_NOT_FOUND and ENOENT are both 2.
  for (const auto& err : {openForReading(path("missing")).err, fileInfo(path("missing")).err,
                          removeFile(path("missing")), replaceFile(path("missing"), path("b"))}) {
    ASSERT_TRUE(err);
    EXPECT_EQ(err.systemCode(), 2u) << err.message();
    EXPECT_NE(err.message().find("missing"), std::string::npos) << err.message();
  }
  EXPECT_FALSE(isAccessDeniedError(openForReading(path("missing")).err));
  // A folder cannot be opened as a file.
  ASSERT_TRUE(createDirectories(path("d")).ok());
  EXPECT_FALSE(openForReading(path("d")).ok());
}

TEST_F(FilesTest, CreateDirectoriesWithParentsAndMixedSeparators) {
  ASSERT_TRUE(createDirectories(path("x/y\\z")).ok());
  EXPECT_TRUE(isDirectory(path("x\\y\\z")));
  EXPECT_TRUE(createDirectories(path("x\\y")).ok());  // existing is fine
  writeFile(path("file"), "f");
  EXPECT_FALSE(createDirectories(path("file")).ok());
  EXPECT_FALSE(createDirectories(path("file\\sub")).ok());
}

TEST_F(FilesTest, ReadOnlyTargetIsReplacedAfterClearing) {
  writeFile(path("ro"), "old");
  std::filesystem::permissions(testsupport::toPath(full_) / "ro",
                               std::filesystem::perms::owner_write | std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
  EXPECT_TRUE(fileInfo(path("ro")).value.readOnly);
  ASSERT_TRUE(clearReadOnly(path("ro")).ok());
  EXPECT_FALSE(fileInfo(path("ro")).value.readOnly);
  EXPECT_TRUE(clearReadOnly(path("ro")).ok());  // nothing to do
  writeFile(path("ro.tmp"), "new");
  ASSERT_TRUE(replaceFile(path("ro.tmp"), path("ro")).ok());
  EXPECT_EQ(readWholeFile(path("ro")).value, "new");
}

TEST_F(FilesTest, ReplacingAFileSomeoneHoldsOpen) {
  writeFile(path("held"), "old");
  writeFile(path("held.tmp"), "new");
  auto reader = openForReading(path("held"));
  ASSERT_TRUE(reader.ok());
  // Windows refuses while the file is open without delete sharing; POSIX
  // replaces it. A refusal must be recognisable as a lock by its code.
  Error err = replaceFile(path("held.tmp"), path("held"));
  if (err) {
    EXPECT_TRUE(isSharingViolationError(err) || isAccessDeniedError(err)) << err.message();
    EXPECT_EQ(readWholeFile(path("held")).value, "old");
    EXPECT_TRUE(pathExists(path("held.tmp")));
  } else {
    EXPECT_EQ(readWholeFile(path("held")).value, "new");
  }
}

TEST_F(FilesTest, PathsLongerThan260Characters) {
  std::string deep = full_;
  for (int i = 0; i < 12; ++i) deep += "\\" + std::string(30, static_cast<char>('a' + i));
  ASSERT_GT(deep.size(), 300u);
  ASSERT_TRUE(createDirectories(deep).ok());
  std::string file = deep + "\\文件.bin";
  writeFile(file + ".tmp", "deep");
  ASSERT_TRUE(replaceFile(file + ".tmp", file).ok());
  EXPECT_EQ(readWholeFile(file).value, "deep");
  EXPECT_EQ(fileInfo(file).value.size, 4u);
  ASSERT_TRUE(clearReadOnly(file).ok());
  ASSERT_TRUE(removeFile(file).ok());
  EXPECT_FALSE(pathExists(file));
}

TEST_F(FilesTest, FullPathResolvesAgainstCurrentDirectoryAndCleans) {
  auto cwd = fullPath("");
  ASSERT_TRUE(cwd.ok());
  EXPECT_EQ(fullPath(".").value, cwd.value);
  auto sep = cwd.value.find_first_of("/\\");
  ASSERT_NE(sep, std::string::npos);
  char s = cwd.value[sep];
  EXPECT_EQ(fullPath(full_ + "\\a\\.\\b\\..\\c").value, full_ + s + "a" + s + "c");
  EXPECT_EQ(fullPath(full_ + "\\a\\\\b\\").value, full_ + s + "a" + s + "b");
  EXPECT_EQ(fullPath("rel/x").value, cwd.value + s + "rel" + s + "x");
}

// Names the file system takes for one, letter case aside, in scripts well
// beyond Latin; and the new calls of the seam on a folder.
TEST(FileNameKey, NamesTheFileSystemTakesForOne) {
  const std::pair<const char*, const char*> same[] = {
      {"C:\\App\\Main.EXE", "c:\\app\\main.exe"},
      {"\u01CD.txt", "\u01CE.txt"},           // pinyin's Ǎ and ǎ
      {"\u216B.log", "\u217B.log"},           // Roman numeral twelve
      {"\u10A0\u10C5", "\u2D00\u2D25"},       // Georgian
      {"\u24B6\u24CF", "\u24D0\u24E9"},       // circled letters
      {"\u0414\u0430\u043D\u043D\u044B\u0435", "\u0434\u0410\u041D\u041D\u042B\u0415"},  // Cyrillic
  };
  for (const auto& [a, b] : same) EXPECT_EQ(fileNameKey(a), fileNameKey(b)) << a << " / " << b;
  const std::pair<const char*, const char*> apart[] = {
      {"a.txt", "b.txt"}, {"\u00DF", "ss"}, {"\u5E94\u7528", "\u5E94 \u7528"}, {"x.txt", "x.txt.tmp"},
  };
  for (const auto& [a, b] : apart) EXPECT_NE(fileNameKey(a), fileNameKey(b)) << a << " / " << b;
}

TEST_F(FilesTest, ListAndRemoveFolders) {
  ASSERT_TRUE(createDirectories(path("sub\\deeper")).ok());
  writeFile(path("a.txt"), "a");
  auto names = listDirectory(full_);
  ASSERT_TRUE(names.ok()) << names.err.message();
  std::sort(names.value.begin(), names.value.end());
  EXPECT_EQ(names.value, (std::vector<std::string>{"a.txt", "sub"}));
  EXPECT_FALSE(removeDirectory(path("sub")).ok());  // not empty
  ASSERT_TRUE(removeDirectory(path("sub\\deeper")).ok());
  ASSERT_TRUE(removeDirectory(path("sub")).ok());
  EXPECT_FALSE(pathExists(path("sub")));
  EXPECT_FALSE(listDirectory(path("missing")).ok());
}

TEST_F(FilesTest, FlushedFileKeepsItsContent) {
  auto w = createFile(path("flushed.bin"));
  ASSERT_TRUE(w.ok()) << w.err.message();
  ASSERT_TRUE(w.value->write("data", 4).ok());
  EXPECT_TRUE(w.value->flush().ok());
  ASSERT_TRUE(w.value->close().ok());
  EXPECT_FALSE(w.value->flush().ok());  // closed
  EXPECT_EQ(readWholeFile(path("flushed.bin")).value, "data");
}

// A written file's stamp, taken before it is closed, is the one a listing of
// its folder gives once it is closed: Windows would set the write time of
// a written file when its handle closes, but not after it was sealed.
// Written into again, or another file put in its place, the listing shows
// it: the same size, but another write time, or another file.
TEST_F(FilesTest, SealedStampIsTheListedOneUntilTheFileChanges) {
  auto listed = [&](const std::string& name) -> std::optional<StampedEntry> {
    auto entries = listStamped(full_);
    EXPECT_TRUE(entries.ok()) << entries.err.message();
    for (const StampedEntry& e : entries.value) {
      if (e.name == name) return e;
    }
    return std::nullopt;
  };
  auto sealedFile = [&](const std::string& name, const std::string& content) {
    auto w = createFile(path(name));
    EXPECT_TRUE(w.ok() && w.value->write(content.data(), content.size()).ok());
    auto stamp = w.value->seal();
    EXPECT_TRUE(stamp.ok()) << stamp.err.message();
    EXPECT_TRUE(w.value->close().ok());
    return stamp.value;
  };
  ASSERT_TRUE(createDirectories(path("sub")).ok());
  const FileStamp sealed = sealedFile("w.bin", "content");
  auto first = listed("w.bin");
  ASSERT_TRUE(first);
  EXPECT_FALSE(first->isDirectory);
  EXPECT_EQ(first->stamp.size, 7u);
  EXPECT_NE(first->stamp.id, 0u);
  EXPECT_TRUE(first->stamp.sameVersion(sealed));
  EXPECT_TRUE(listed("sub") && listed("sub")->isDirectory);

  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeFile(path("w.bin"), "CONTENT");  // into the same file, the same size
  auto inPlace = listed("w.bin");
  ASSERT_TRUE(inPlace);
  EXPECT_EQ(inPlace->stamp.id, sealed.id);
  EXPECT_FALSE(inPlace->stamp.sameVersion(sealed));

  const FileStamp other = sealedFile("x.bin", "CONTENT");
  ASSERT_TRUE(replaceFile(path("x.bin"), path("w.bin")).ok());
  auto replaced = listed("w.bin");
  ASSERT_TRUE(replaced);
  EXPECT_TRUE(replaced->stamp.sameVersion(other));
  EXPECT_NE(replaced->stamp.id, sealed.id);
  EXPECT_FALSE(listed("x.bin"));
  EXPECT_FALSE(listStamped(path("missing")).ok());
}

TEST_F(FilesTest, Volumes) {
  ASSERT_TRUE(createDirectories(path("t\\sub\\deeper")).ok());
  EXPECT_EQ(volumeOf(path("t\\sub")).value, volumeOf(full_).value);
  EXPECT_TRUE(volumeOf(full_).ok());
  EXPECT_FALSE(volumeOf(path("missing")).ok());
}

// A waiting file is moved only while it is the very file stamped when it was
// written: gone, it is missing; written into, or another file (of the same
// content) put in its place, it is changed, and nothing moves. A move the
// system refuses says why.
TEST_F(FilesTest, MoveIfUnchanged) {
  auto sealed = [&](const std::string& name, const std::string& content) {
    auto w = createFile(path(name));
    EXPECT_TRUE(w.ok() && w.value->write(content.data(), content.size()).ok());
    auto stamp = w.value->seal();
    EXPECT_TRUE(stamp.ok() && w.value->close().ok()) << stamp.err.message();
    return stamp.value;
  };
  writeFile(path("target"), "old");

  const FileStamp a = sealed("a", "new a");
  StampedMove moved = moveIfUnchanged(path("a"), path("target"), a);
  EXPECT_EQ(moved.outcome, StampedMove::moved) << moved.err.message();
  EXPECT_EQ(readWholeFile(path("target")).value, "new a");

  const FileStamp b = sealed("b", "new b");
  ASSERT_TRUE(removeFile(path("b")).ok());
  EXPECT_EQ(moveIfUnchanged(path("b"), path("target"), b).outcome, StampedMove::missing);

  const FileStamp c = sealed("c", "new c");
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  writeFile(path("c"), "NEW C");
  EXPECT_EQ(moveIfUnchanged(path("c"), path("target"), c).outcome, StampedMove::changed);
  const FileStamp d = sealed("d", "new d");
  sealed("e", "new d");
  ASSERT_TRUE(replaceFile(path("e"), path("d")).ok());
  EXPECT_EQ(moveIfUnchanged(path("d"), path("target"), d).outcome, StampedMove::changed);
  EXPECT_EQ(readWholeFile(path("target")).value, "new a");
  EXPECT_TRUE(pathExists(path("c")) && pathExists(path("d")));

  const FileStamp f = sealed("f", "new f");
  ASSERT_TRUE(createDirectories(path("folder")).ok());
  writeFile(path("folder\\inside"), "a folder where the file goes");
  moved = moveIfUnchanged(path("f"), path("folder"), f);
  EXPECT_EQ(moved.outcome, StampedMove::failed);
  EXPECT_EQ(moved.err.message().rfind("rename " + path("f") + " " + path("folder") + ": ", 0), 0u)
      << moved.err.message();
}

}  // namespace
}  // namespace base
