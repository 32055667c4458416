#include "base/folder_lock.h"

#include <gtest/gtest.h>

#include "base/files.h"
#include "testing/files.h"
#include "testing/scratch_dir.h"

namespace base {
namespace {

// The lock is the folder's, not its path's: taken through one spelling, it
// is taken through another as well, until it is let go. A folder where it
// cannot be had at all is an error, not a lock held by someone else.
TEST(FolderLock, BelongsToTheFolderWhateverItsSpelling) {
  testsupport::ScratchDir scratch;
  const std::string folder = fullPath(scratch / "app").value;
  ASSERT_TRUE(createDirectories(folder).ok());
  const std::string other = testsupport::anotherSpellingOf(folder);
  ASSERT_NE(other, "");

  auto first = tryLockFolder(folder, "test.lock");
  ASSERT_TRUE(first.ok() && first.value) << first.err.message();
  for (const std::string& spelling : {folder, other}) {
    auto second = tryLockFolder(spelling, "test.lock");
    EXPECT_TRUE(second.ok()) << spelling << ": " << second.err.message();
    EXPECT_FALSE(second.value) << "taken twice through " << spelling;
  }
  first.value.reset();
  auto again = tryLockFolder(other, "test.lock");
  EXPECT_TRUE(again.ok() && again.value) << again.err.message();
  again.value.reset();

  auto missing = tryLockFolder(folder + "\\missing", "test.lock");
  EXPECT_FALSE(missing.ok());
  EXPECT_FALSE(missing.value);
}

// Something has the lock's name already (a lock a crash of the system left,
// anyone's file): it is held as it is and kept with what it holds, and a
// second lock is refused all the same.
TEST(FolderLock, TakesANameThatIsTakenWithoutRemovingIt) {
  testsupport::ScratchDir scratch;
  const std::string folder = fullPath(scratch.path()).value;
  testsupport::writeFile(scratch / "test.lock", "someone's");

  auto first = tryLockFolder(folder, "test.lock");
  ASSERT_TRUE(first.ok() && first.value) << first.err.message();
  auto second = tryLockFolder(folder, "test.lock");
  EXPECT_TRUE(second.ok() && !second.value) << second.err.message();
  first.value.reset();
  EXPECT_EQ(testsupport::readFile(scratch / "test.lock"), "someone's");
}

}  // namespace
}  // namespace base
