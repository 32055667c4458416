#include "updater/archive/read_ahead.h"

#include <gtest/gtest.h>

#include <set>

#include "testing/archives.h"

namespace ziparchive {
namespace {

using namespace testsupport;

std::vector<size_t> fileEntries(const ZipReader& zip) {
  std::vector<size_t> files;
  for (size_t i = 0; i < zip.entries().size(); ++i) {
    if (!zip.entries()[i].isDirectory) files.push_back(i);
  }
  return files;
}

// Entries from empty to 1 MiB (several pieces), stored and deflated: the
// content read ahead is the content the reader gives.
TEST(ReadAheadTest, GivesEveryEntryAsTheReaderDoes) {
  for (const char* archive : {"info-zip.zip", "info-zip-stored.zip", "info-zip-stream.zip", "python-all-zip64.zip"}) {
    SCOPED_TRACE(archive);
    auto zip = openOrFail(archiveDir() + "/" + archive);
    ASSERT_TRUE(zip);
    const std::vector<size_t> files = fileEntries(*zip);
    ReadAhead ahead(*zip, files);
    for (size_t index : files) {
      SCOPED_TRACE(zip->entries()[index].name);
      auto [expected, eerr] = readWhole(zip->openEntry(index));
      ASSERT_FALSE(eerr) << eerr.message();
      auto [content, err] = readWhole(ahead.open(index), index % 2 ? 1 << 20 : 4099);
      ASSERT_FALSE(err) << err.message();
      EXPECT_TRUE(content == expected) << "content differs";
    }
  }
}

// The writer skips entries (a file in use), drops a stream half-way (a
// failed write) or asks for an entry outside the order: what it reads
// stays right, and dropping the object with entries left does not hang.
TEST(ReadAheadTest, EntriesPassedOverOrLeftHalfRead) {
  auto zip = openOrFail(archiveDir() + "/info-zip.zip");
  ASSERT_TRUE(zip);
  const std::vector<size_t> files = fileEntries(*zip);
  const size_t zeros = indexOf(*zip, "bin/zeros.bin");    // 1 MiB: four pieces
  const size_t random = indexOf(*zip, "bin/random.bin");  // 300 KiB: two pieces
  const size_t readme = indexOf(*zip, "docs/readme.md");
  const size_t folder = indexOf(*zip, "emptydir/");
  ASSERT_GT(files.size(), 5u);

  ReadAhead ahead(*zip, files);
  std::set<size_t> left = {zeros, random};
  for (size_t index : files) {
    if (index == readme) continue;  // never opened
    SCOPED_TRACE(zip->entries()[index].name);
    auto [expected, eerr] = readWhole(zip->openEntry(index));
    ASSERT_FALSE(eerr) << eerr.message();
    if (left.count(index)) {
      auto [stream, err] = ahead.open(index);
      ASSERT_FALSE(err) << err.message();
      char buf[1000];
      auto n = stream->read(buf, sizeof buf);
      ASSERT_FALSE(n.err);
      EXPECT_EQ(std::string(buf, n.value), expected.substr(0, n.value));
      continue;  // the rest of the entry is never read
    }
    auto [content, err] = readWhole(ahead.open(index));
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(content == expected) << "content differs";
  }
  // Behind the order, and not in it at all: read directly.
  auto [again, aerr] = readWhole(ahead.open(files.front()));
  EXPECT_FALSE(aerr);
  EXPECT_TRUE(again == readWhole(zip->openEntry(files.front())).value);
  EXPECT_FALSE(readWhole(ahead.open(folder)).err);

  ReadAhead untouched(*zip, files);  // its thread fills every piece and waits
}

// An entry that cannot be opened fails at open(), a damaged one when it is
// read, with the reader's own messages; the entries after them are fine.
TEST(ReadAheadTest, ErrorsComeWhereTheReaderGivesThem) {
  std::string bytes = readFile(archiveDir() + "/info-zip.zip");
  put16(bytes, centralHeaderOffset(bytes, "hello.txt") + 10, 14);  // an unknown method
  size_t crc = centralHeaderOffset(bytes, "docs/readme.md") + 16;
  put32(bytes, crc, get32(bytes, crc) ^ 1);
  const std::string path = archiveDir() + "/read-ahead-damaged.zip";
  writeFile(path, bytes);
  auto zip = openOrFail(path);
  ASSERT_TRUE(zip);
  const size_t hello = indexOf(*zip, "hello.txt");
  const size_t readme = indexOf(*zip, "docs/readme.md");

  const std::vector<size_t> files = fileEntries(*zip);
  ReadAhead ahead(*zip, files);
  for (size_t index : files) {
    SCOPED_TRACE(zip->entries()[index].name);
    auto direct = zip->openEntry(index);
    auto [expected, eerr] = readWhole(std::move(direct));
    auto opened = ahead.open(index);
    EXPECT_EQ(opened.ok(), index != hello);
    auto [content, err] = readWhole(std::move(opened));
    EXPECT_EQ(err.message(), eerr.message());
    EXPECT_EQ(static_cast<bool>(err), index == hello || index == readme);
    if (!err) {
      EXPECT_TRUE(content == expected) << "content differs";
    }
  }
}

}  // namespace
}  // namespace ziparchive
