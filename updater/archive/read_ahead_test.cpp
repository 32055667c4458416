#include "updater/archive/read_ahead.h"

#include <gtest/gtest.h>

#include <set>

#include "updater/archive/test_archives.h"

namespace ziparchive {
namespace {

using namespace ziparchive::testing;

// The whole content of a stream read in `bufferSize`-byte reads, or the
// error that ended it.
base::Result<std::string> drain(base::Result<std::unique_ptr<EntryStream>> opened, size_t bufferSize = 4099) {
  if (!opened.ok()) return {"open failed", opened.err};
  std::string content, buf(bufferSize, '\0');
  for (;;) {
    auto [n, err] = opened.value->read(buf.data(), buf.size());
    if (err) return {content, err};
    if (n == 0) return {content, {}};
    content.append(buf, 0, n);
  }
}

std::vector<size_t> fileEntries(const ZipReader& zip) {
  std::vector<size_t> files;
  for (size_t i = 0; i < zip.entries().size(); ++i) {
    if (!zip.entries()[i].isDirectory) files.push_back(i);
  }
  return files;
}

size_t indexOf(const ZipReader& zip, const std::string& name) {
  for (size_t i = 0; i < zip.entries().size(); ++i) {
    if (zip.entries()[i].name == name) return i;
  }
  ADD_FAILURE() << "no entry " << name;
  return 0;
}

std::unique_ptr<ZipReader> openArchive(const std::string& path) {
  auto [zip, err] = ZipReader::open(path);
  EXPECT_FALSE(err) << path << ": " << err.message();
  return std::move(zip);
}

// Entries from empty to 1 MiB (several pieces), stored and deflated: the
// content read ahead is the content the reader gives.
TEST(ReadAheadTest, GivesEveryEntryAsTheReaderDoes) {
  for (const char* archive : {"info-zip.zip", "info-zip-stored.zip", "info-zip-stream.zip", "python-all-zip64.zip"}) {
    SCOPED_TRACE(archive);
    auto zip = openArchive(archiveDir() + "/" + archive);
    ASSERT_TRUE(zip);
    const std::vector<size_t> files = fileEntries(*zip);
    ReadAhead ahead(*zip, files);
    for (size_t index : files) {
      SCOPED_TRACE(zip->entries()[index].name);
      auto [expected, eerr] = drain(zip->openEntry(index));
      ASSERT_FALSE(eerr) << eerr.message();
      auto [content, err] = drain(ahead.open(index), index % 2 ? 1 << 20 : 4099);
      ASSERT_FALSE(err) << err.message();
      EXPECT_TRUE(content == expected) << "content differs";
    }
  }
}

// The writer skips entries (a file in use), drops a stream half-way (a
// failed write) or asks for an entry outside the order: what it reads
// stays right, and dropping the object with entries left does not hang.
TEST(ReadAheadTest, EntriesPassedOverOrLeftHalfRead) {
  auto zip = openArchive(archiveDir() + "/info-zip.zip");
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
    auto [expected, eerr] = drain(zip->openEntry(index));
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
    auto [content, err] = drain(ahead.open(index));
    ASSERT_FALSE(err) << err.message();
    EXPECT_TRUE(content == expected) << "content differs";
  }
  // Behind the order, and not in it at all: read directly.
  auto [again, aerr] = drain(ahead.open(files.front()));
  EXPECT_FALSE(aerr);
  EXPECT_TRUE(again == drain(zip->openEntry(files.front())).value);
  EXPECT_FALSE(drain(ahead.open(folder)).err);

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
  auto zip = openArchive(path);
  ASSERT_TRUE(zip);
  const size_t hello = indexOf(*zip, "hello.txt");
  const size_t readme = indexOf(*zip, "docs/readme.md");

  const std::vector<size_t> files = fileEntries(*zip);
  ReadAhead ahead(*zip, files);
  for (size_t index : files) {
    SCOPED_TRACE(zip->entries()[index].name);
    auto direct = zip->openEntry(index);
    auto [expected, eerr] = drain(std::move(direct));
    auto opened = ahead.open(index);
    EXPECT_EQ(opened.ok(), index != hello);
    auto [content, err] = drain(std::move(opened));
    EXPECT_EQ(err.message(), eerr.message());
    EXPECT_EQ(static_cast<bool>(err), index == hello || index == readme);
    if (!err) {
      EXPECT_TRUE(content == expected) << "content differs";
    }
  }
}

}  // namespace
}  // namespace ziparchive
