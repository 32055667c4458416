/*
 * Runs ZipReader on archives prepared in archiveDir() and on copies patched in memory and written
 * back there. The first tests compare names, flags and contents with a manifest and with expected
 * files; later ones cover directory detection, wrapped entry counts and long paths. The last test
 * damages one thing at a time and checks both the stage that refuses the archive and the wording
 * of the error. Patches write at fixed field offsets inside ZIP records that helpers locate by
 * name or signature.
 */
#include "updater/archive/zip_reader.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>

#include "testing/archives.h"
#include "testing/files.h"
#include "updater/archive/zip_name.h"

namespace ziparchive {
namespace {

using namespace testsupport;

// Names are compared as hex so that a mismatch in raw GBK bytes can be read in the test output:
// the byte 0xD6 becomes "d6".
std::string hexOf(const std::string& s) {
  static const char digits[] = "0123456789abcdef";
  std::string out;
  // The loop variable must be unsigned: where char is signed, a byte from 0x80 up would be
  // negative and index outside the digits.
  for (unsigned char c : s) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

TEST(ZipReaderTest, ReadsEveryEntryOfArchivesMadeByRealTools) {
  std::map<std::string, std::vector<ManifestEntry>> byArchive;
  // Grouping keeps the manifest's order within an archive, and the loop below relies on it:
  // expected[i] is compared with entries()[i], so manifest lines must follow central-directory
  // order.
  for (auto& e : readManifest()) byArchive[e.archive].push_back(e);
  // Without this floor an empty manifest would let the test pass having compared nothing.
  ASSERT_GE(byArchive.size(), 12u);

  for (const auto& [archive, expected] : byArchive) {
    SCOPED_TRACE(archive);
    auto zip = openOrFail(archiveDir() + "/" + archive);
    ASSERT_TRUE(zip);
    // This has to be an ASSERT, because the loop indexes entries() by the manifest's count.
    ASSERT_EQ(zip->entries().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const ZipEntry& entry = zip->entries()[i];
      SCOPED_TRACE(entry.name);
      EXPECT_EQ(hexOf(entry.name), hexOf(expected[i].name));
      EXPECT_EQ(entry.isDirectory, expected[i].isDirectory);
      // A directory has no expected file to compare, so only its name and flag are checked.
      if (entry.isDirectory) continue;
      auto [content, err] = readWhole(zip->openEntry(i));
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(content.size(), entry.uncompressedSize);
      // Comparing inside EXPECT_TRUE keeps whole file contents out of the failure message.
      EXPECT_TRUE(content == readFile(archiveDir() + "/" + expected[i].expectedFile)) << "content differs";
    }
  }
}

TEST(ZipReaderTest, StreamsInPiecesAndStaysAtTheEnd) {
  auto zip = openOrFail(archiveDir() + "/info-zip-stream.zip");
  ASSERT_TRUE(zip);
  size_t index = indexOf(*zip, "docs/readme.md");
  const ZipEntry& entry = zip->entries()[index];
  EXPECT_EQ(entry.method, 8);
  // With bit 3 set, the sizes and CRC-32 follow the data instead of standing in the local header,
  // so the reader has to take them from the central directory.
  EXPECT_NE(entry.flags & 0x0008, 0) << "streamed zip writes a data descriptor";

  // The same deflated entry is read in pieces of up to 1 MiB and then of one byte. Decoder state
  // lost between two calls would make the results differ.
  auto [whole, werr] = readWhole(zip->openEntry(index), 1 << 20);
  ASSERT_FALSE(werr) << werr.message();
  auto [bytewise, berr] = readWhole(zip->openEntry(index), 1);
  ASSERT_FALSE(berr) << berr.message();
  EXPECT_TRUE(whole == bytewise);

  auto [stream, err] = zip->openEntry(indexOf(*zip, "hello.txt"));
  ASSERT_FALSE(err);
  char buf[64];
  // The 13 bytes of content fit the 64-byte buffer, and the test expects them all from a single
  // read.
  auto first = stream->read(buf, sizeof buf);
  EXPECT_EQ(std::string(buf, first.value), "hello, world\n");
  // The end must be lasting: further reads give 0 and no error, so a caller may safely ask again.
  for (int i = 0; i < 2; ++i) {
    auto after = stream->read(buf, sizeof buf);
    EXPECT_FALSE(after.err);
    EXPECT_EQ(after.value, 0u);
  }
}

TEST(ZipReaderTest, GbkNameIsStoredRawWithoutTheUtf8Flag) {
  auto zip = openOrFail(archiveDir() + "/info-zip-gbk.zip");
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->entries().size(), 1u);
  const ZipEntry& entry = zip->entries()[0];
  // Bit 11 (0x0800) declares a UTF-8 name. It is clear here, and the reader passes the stored
  // bytes on undecoded; turning them into text is left to decodeZipFileName.
  EXPECT_EQ(entry.flags & 0x0800, 0);
  EXPECT_EQ(entry.name, "\xD6\xD0\xCE\xC4\xC3\xFB\xB3\xC6.txt");
  EXPECT_EQ(decodeZipFileName(entry.name), "中文名称.txt");
}

TEST(ZipReaderTest, ZeroLengthEntryAndArchiveWithoutEntries) {
  auto zip = openOrFail(archiveDir() + "/info-zip.zip");
  ASSERT_TRUE(zip);
  auto [content, err] = readWhole(zip->openEntry(indexOf(*zip, "empty.txt")));
  EXPECT_FALSE(err);
  EXPECT_EQ(content, "");

  // An archive with no entries is only its end record.
  std::string path = archiveDir() + "/no-entries.zip";
  // The signature's 4 bytes and 18 zeros make 22 bytes, the size of an end record without a
  // comment. The zeros stand for no entries, an empty directory at offset 0 and no comment.
  writeFile(path, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  auto empty = openOrFail(path);
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries().empty());
  EXPECT_TRUE(empty->openEntry(0).err);
}

TEST(ZipReaderTest, OpensPathsLongerThanWindowsMaxPath) {
  std::string path = archiveDir() + "/" + readFile(archiveDir() + "/long-path.txt");
  // Guards the fixture: MAX_PATH is 260, so a shorter path could open without testing anything
  // special.
  ASSERT_GT(path.size(), 300u);
  auto zip = openOrFail(path);
  ASSERT_TRUE(zip);
  EXPECT_EQ(zip->entries().size(), 14u);
}

TEST(ZipReaderTest, MissingFileIsAnError) {
  auto [zip, err] = ZipReader::open(archiveDir() + "/no-such.zip");
  EXPECT_FALSE(zip);
  // The error must name the file and also keep the operating system's code, so callers can tell a
  // missing file from a damaged one.
  EXPECT_NE(err.message().find("no-such.zip"), std::string::npos) << err.message();
  EXPECT_NE(err.systemCode(), 0u);
}

// The directory flag from the host system and external attributes, patched
// into the central header of an ordinary file entry.
TEST(ZipReaderTest, DirectoryFlagFollowsHostAndAttributes) {
  // Each host reads only its own part of the attributes. Unix keeps the file mode in the upper 16
  // bits, where 0040000 is a directory and 0100000 a regular file, so host 3 with mode 0100644 and
  // the DOS bit 0x10 stays a file. Host 0 with 0040755 in the upper half also stays a file,
  // because bit 0x10 is clear. Host 10 belongs to neither group, so its 0x10 counts for nothing.
  struct Case {
    uint8_t host;
    uint32_t attrs;
    bool isDirectory;
  } cases[] = {
      {0, 0x10, true},           {11, 0x10, true},          {14, 0x10, true},
      {3, 0040755u << 16, true}, {19, 0040755u << 16, true}, {3, (0100644u << 16) | 0x10, false},
      {0, 0040755u << 16, false}, {3, 0x10, false},          {10, 0x10, false},
      {11, 0x20, false},
  };
  std::string original = readFile(archiveDir() + "/info-zip.zip");
  std::string path = archiveDir() + "/attrs.zip";
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "host " << int(c.host) << " attrs " << std::hex << c.attrs);
    // Each case patches a fresh copy, so no earlier host or attribute carries over.
    std::string zip = original;
    size_t header = centralHeaderOffset(zip, "hello.txt");
    // Version-made-by is a little-endian 16-bit field at offset 4, so its upper byte, the host, is
    // at 5. The external attributes start at 38. The name has no trailing separator, which leaves
    // these two fields to decide.
    zip[header + 5] = char(c.host);
    put32(zip, header + 38, c.attrs);
    writeFile(path, zip);
    auto reader = openOrFail(path);
    ASSERT_TRUE(reader);
    EXPECT_EQ(reader->entries()[indexOf(*reader, "hello.txt")].isDirectory, c.isDirectory);
  }
}

// Writers without ZIP64 store the end record's counts modulo 65,536: the
// directory is read by its size, and all 70,000 entries come back.
TEST(ZipReaderTest, ReadsEveryEntryWhenTheEndRecordCountWrapped) {
  const std::string path = archiveDir() + "/wrapped-70000.zip";
  const std::string bytes = readFile(path);
  const size_t end = endRecordOffset(bytes);
  // One 32-bit read covers both 16-bit counts, this disk's in the low half and the total in the
  // high half. Each holds 70000 - 65536 = 4464.
  ASSERT_EQ(get32(bytes, end + 8), 4464u | (4464u << 16)) << "both counts wrapped";
  // A ZIP64 record could supply the true count and hide the wrapped one, so the fixture must not
  // have it.
  ASSERT_EQ(bytes.find(std::string("PK\x06\x07", 4)), std::string::npos) << "no ZIP64 locator";

  auto zip = openOrFail(path);
  ASSERT_TRUE(zip);
  ASSERT_EQ(zip->entries().size(), 70000u);
  // The indexes lie on both sides of 4464, where a reader trusting the wrapped count would stop,
  // and of 65536, where a 16-bit index would start again at 0, plus the first and last entries.
  for (size_t i : {size_t(0), size_t(4463), size_t(4464), size_t(65535), size_t(65536), size_t(69999)}) {
    char name[32];
    std::snprintf(name, sizeof name, "files/%05zu.txt", i);
    EXPECT_EQ(zip->entries()[i].name, name);
    auto [content, err] = readWhole(zip->openEntry(i));
    EXPECT_FALSE(err) << err.message();
    EXPECT_EQ(content, "file " + std::to_string(i) + "\n");
  }
}

// A name ending in a separator names a folder, whatever the attributes say;
// a GBK character whose second byte is 0x5C ends no folder name.
TEST(ZipReaderTest, NamesEndingInASeparatorAreFolders) {
  // The entries must come in this order, as they are matched by position.
  const std::vector<std::pair<std::string, bool>> windows = {
      {"assets\\img\\", true},  {"assets\\img\\logo.txt", false}, {"assets\\img\\icons\\", true},
      {"assets\\empty\\", true}, {"readme.txt", false},             {"说明\\", true},
      {"说明\\文件.txt", false},
  };
  // Both names end in the byte 0x5C, so only pairing from the front tells them apart. The first
  // splits into CA FD, BE DD, 81 5C, where 5C is a trail byte. The second splits into CA FD, BE DD
  // and a lone 5C, a real backslash.
  const std::vector<std::pair<std::string, bool>> gbk = {
      {"\xCA\xFD\xBE\xDD\x81\x5C", false},  // 数据乗
      {"\xCA\xFD\xBE\xDD\x5C", true},       // 数据 and a backslash
  };
  for (const auto& [archive, expected] : {std::pair{"windows-folders.zip", windows}, std::pair{"gbk-backslash.zip", gbk}}) {
    SCOPED_TRACE(archive);
    auto zip = openOrFail(archiveDir() + "/" + archive);
    ASSERT_TRUE(zip);
    ASSERT_EQ(zip->entries().size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) {
      const ZipEntry& entry = zip->entries()[i];
      EXPECT_EQ(hexOf(entry.name), hexOf(expected[i].first));
      EXPECT_EQ(entry.isDirectory, expected[i].second) << hexOf(entry.name);
      if (!entry.isDirectory) {
        auto [content, err] = readWhole(zip->openEntry(i));
        EXPECT_FALSE(err) << err.message();
      }
    }
    // The archive name is a plain char pointer here, so one side is made a std::string to compare
    // text instead of addresses.
    if (archive == std::string("windows-folders.zip")) {
      // Host 0 with attributes of 0 gives no directory hint, which proves that the first folder
      // was recognised by its name alone.
      EXPECT_EQ(zip->entries()[0].hostSystem, 0);
      EXPECT_EQ(zip->entries()[0].externalAttrs, 0u);
      EXPECT_EQ(zip->entries()[0].uncompressedSize, 0u);
    }
  }
}

// The step at which a damaged archive must be refused. The steps before it have to succeed, so a
// check that moves to an earlier or later step fails the test too.
enum class Stage { Open, OpenEntry, Read };

TEST(ZipReaderTest, RefusesDamagedArchives) {
  // The damage function edits the whole file in memory. The message is only a part of the expected
  // error text, so offsets and sizes that follow it need not be spelled out.
  struct Case {
    const char* what;
    const char* archive;
    const char* entry;  // the entry read after opening
    std::function<void(std::string&)> damage;
    Stage failsAt;
    const char* message;
  };
  // Offsets added to this result are central header fields: 10 method, 16 CRC-32, 20 compressed
  // size, 24 uncompressed size, 42 local header offset.
  auto cd = [](std::string& z, const char* name) { return centralHeaderOffset(z, name); };
  // The classic end record's counts: on this disk, in total.
  auto setCounts = [](std::string& z, uint16_t here, uint16_t total) {
    // Counts are written as given. For the archive of 70000 entries 4464 would be accepted as the
    // wrapped value, so the cases use its neighbours 4463 and 4465.
    put16(z, endRecordOffset(z) + 8, here);
    put16(z, endRecordOffset(z) + 10, total);
  };
  // Zero bytes between the last header and the end record, counted in the
  // directory's size.
  auto growDirectory = [](std::string& z, size_t bytes) {
    // The insertion moves the end record, so its offset is looked up again before the size at
    // offset 12 is raised. The directory's start does not move, and its stored offset stays right.
    z.insert(endRecordOffset(z), std::string(bytes, '\0'));
    put32(z, endRecordOffset(z) + 12, get32(z, endRecordOffset(z) + 12) + uint32_t(bytes));
  };
  const Case cases[] = {
      {"a text file", "info-zip.zip", "", [](std::string& z) { z = "just some text, no archive\n"; }, Stage::Open,
       "not a zip file"},
      {"a zero-length file", "info-zip.zip", "", [](std::string& z) { z.clear(); }, Stage::Open, "not a zip file"},
      {"truncated to half", "info-zip.zip", "", [](std::string& z) { z.resize(z.size() / 2); }, Stage::Open,
       "not a zip file"},
      {"bad central directory offset", "info-zip.zip", "",
       [](std::string& z) { put32(z, endRecordOffset(z) + 16, get32(z, endRecordOffset(z) + 16) - 7); }, Stage::Open,
       "no central directory header for entry 1 at offset"},
      {"central directory offset past the end", "info-zip.zip", "",
       [](std::string& z) { put32(z, endRecordOffset(z) + 16, 0xFFFFFFF0); }, Stage::Open, "outside the file"},
      {"more entries than fit", "info-zip.zip", "",
       [](std::string& z) {
         // 0xFFFF is also the value that points readers to a ZIP64 record. The expected message
         // shows it taken as a plain count here: 65535 headers of at least 46 bytes would need
         // about 3 MB.
         put16(z, endRecordOffset(z) + 8, 0xFFFF);
         put16(z, endRecordOffset(z) + 10, 0xFFFF);
       },
       Stage::Open, "end record counts 65535 entries, more than fit in a central directory of"},
      {"split archive", "info-zip.zip", "", [](std::string& z) { put16(z, endRecordOffset(z) + 4, 1); }, Stage::Open,
       "split (multi-part) zip archives are not supported: this is part 2"},
      // Counts that the directory does not bear out: one entry fewer would
      // silently drop the last, one more is a directory cut short.
      {"end record counts one entry fewer", "info-zip.zip", "", [&](std::string& z) { setCounts(z, 13, 13); },
       Stage::Open, "damaged zip file: end record counts 13 entries, the central directory holds 14"},
      {"end record counts one entry more", "info-zip.zip", "", [&](std::string& z) { setCounts(z, 15, 15); },
       Stage::Open, "damaged zip file: end record counts 15 entries, the central directory holds 14"},
      {"end record counts disagree", "info-zip.zip", "", [&](std::string& z) { setCounts(z, 14, 13); }, Stage::Open,
       "damaged zip file: end record counts 13 entries in total and 14 on this disk, the central directory holds 14"},
      {"wrapped count one lower", "wrapped-70000.zip", "", [&](std::string& z) { setCounts(z, 4463, 4463); },
       Stage::Open, "end record counts 4463 entries, the central directory holds 70000"},
      {"wrapped count one higher", "wrapped-70000.zip", "", [&](std::string& z) { setCounts(z, 4465, 4465); },
       Stage::Open, "end record counts 4465 entries, the central directory holds 70000"},
      {"ZIP64 end record counts one entry fewer", "python-all-zip64.zip", "",
       [](std::string& z) {
         // The record stands after the entry data, hence the search from the back. Its two counts
         // are 64-bit fields at 24 and 32; changing the low half is enough to go from 14 to 13.
         size_t record = z.rfind(std::string("PK\x06\x06", 4));
         put32(z, record + 24, get32(z, record + 24) - 1);
         put32(z, record + 32, get32(z, record + 32) - 1);
       },
       Stage::Open, "ZIP64 end record counts 13 entries, the central directory holds 14"},
      {"ZIP64 end record counts 65,536 more", "python-all-zip64.zip", "",
       [](std::string& z) {
         size_t record = z.rfind(std::string("PK\x06\x06", 4));
         // 14 + 65536 = 65550 equals 14 modulo 65,536. The tolerance for wrapped counts must
         // therefore not extend to ZIP64 records, whose counts are wide enough to be exact.
         put32(z, record + 24, get32(z, record + 24) + 0x10000);
         put32(z, record + 32, get32(z, record + 32) + 0x10000);
       },
       Stage::Open, "ZIP64 end record counts 65550 entries, more than fit"},
      // The headers must fill the directory's stated size exactly.
      {"directory size 10 bytes short", "info-zip.zip", "",
       [](std::string& z) { put32(z, endRecordOffset(z) + 12, get32(z, endRecordOffset(z) + 12) - 10); },
       Stage::Open, "central directory header for entry 14 runs past the directory's end"},
      {"10 stray bytes after the last header", "info-zip.zip", "", [&](std::string& z) { growDirectory(z, 10); },
       Stage::Open, "central directory ends 10 bytes into the header of entry 15"},
      {"100 stray bytes after the last header", "info-zip.zip", "", [&](std::string& z) { growDirectory(z, 100); },
       Stage::Open, "no central directory header for entry 15 at offset"},
      {"ZIP64 end record outside the file", "info-zip-zip64.zip", "",
       [](std::string& z) { put32(z, z.rfind(std::string("PK\x06\x07", 4)) + 12, 0x7FFFFFFF); }, Stage::Open,
       "ZIP64 end record"},
      {"flipped byte in stored data", "python-stored.zip", "hello.txt",
       [](std::string& z) { z[entryDataOffset(z, "hello.txt") + 3] ^= 0x20; }, Stage::Read, "CRC-32 mismatch"},
      {"flipped byte in deflated data", "info-zip.zip", "docs/readme.md",
       [](std::string& z) { z[entryDataOffset(z, "docs/readme.md") + 2000] ^= 0x55; }, Stage::Read,
       ""},  // which check trips first (inflate, size or CRC-32) depends on the data
      {"unsupported method", "info-zip.zip", "hello.txt", [&](std::string& z) { put16(z, cd(z, "hello.txt") + 10, 14); },
       Stage::OpenEntry, "unsupported compression method 14"},
      {"encrypted entry", "encrypted.zip", "hello.txt", [](std::string&) {}, Stage::OpenEntry, "encrypted"},
      {"size in the directory too small", "info-zip.zip", "docs/readme.md",
       [&](std::string& z) { put32(z, cd(z, "docs/readme.md") + 24, get32(z, cd(z, "docs/readme.md") + 24) - 1); },
       Stage::Read, "more data than"},
      {"size in the directory too large", "info-zip.zip", "docs/readme.md",
       [&](std::string& z) { put32(z, cd(z, "docs/readme.md") + 24, get32(z, cd(z, "docs/readme.md") + 24) + 1); },
       Stage::Read, "size mismatch"},
      {"wrong CRC-32 in the directory", "info-zip.zip", "docs/readme.md",
       [&](std::string& z) { put32(z, cd(z, "docs/readme.md") + 16, get32(z, cd(z, "docs/readme.md") + 16) ^ 1); },
       Stage::Read, "CRC-32 mismatch"},
      {"compressed size past the data", "info-zip.zip", "docs/readme.md",
       [&](std::string& z) { put32(z, cd(z, "docs/readme.md") + 20, 0x7FFFFFFF); }, Stage::OpenEntry,
       "runs past the end"},
      {"compressed data cut short", "info-zip.zip", "docs/readme.md",
       [&](std::string& z) { put32(z, cd(z, "docs/readme.md") + 20, get32(z, cd(z, "docs/readme.md") + 20) / 2); },
       Stage::Read, "ends early"},
      {"local header offset off by one", "info-zip.zip", "hello.txt",
       [&](std::string& z) { put32(z, cd(z, "hello.txt") + 42, get32(z, cd(z, "hello.txt") + 42) + 1); },
       Stage::OpenEntry, "bad local header"},
      {"local header offset past the data", "info-zip.zip", "hello.txt",
       [&](std::string& z) { put32(z, cd(z, "hello.txt") + 42, 0xFFFFFFF0); }, Stage::OpenEntry, "outside"},
      {"stored entry with differing sizes", "python-stored.zip", "hello.txt",
       [&](std::string& z) { put32(z, cd(z, "hello.txt") + 24, 5); }, Stage::OpenEntry, "differing sizes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = readFile(archiveDir() + "/" + c.archive);
    c.damage(bytes);
    std::string path = archiveDir() + "/damaged.zip";
    // All cases reuse one path. The reader and streams of a case are destroyed at the end of its
    // iteration, before the file is written again.
    writeFile(path, bytes);

    auto [zip, err] = ZipReader::open(path);
    if (c.failsAt == Stage::Open) {
      EXPECT_FALSE(zip);
      EXPECT_NE(err.message().find(c.message), std::string::npos) << err.message();
      // There is no reader to go on with after a refused open, and the code below dereferences it.
      continue;
    }
    // A failure here ends the whole test, leaving later cases unrun, because the next lines need a
    // valid reader.
    ASSERT_FALSE(err) << err.message();
    size_t index = indexOf(*zip, c.entry);
    auto [stream, oerr] = zip->openEntry(index);
    if (c.failsAt == Stage::OpenEntry) {
      EXPECT_FALSE(stream);
      EXPECT_NE(oerr.message().find(c.message), std::string::npos) << oerr.message();
      continue;
    }
    ASSERT_FALSE(oerr) << oerr.message();
    // Reads through a second stream; the one above only showed that opening succeeds. The damage
    // must surface by the end of the content, since size and CRC-32 are checked there.
    auto [content, rerr] = readWhole(zip->openEntry(index));
    EXPECT_TRUE(rerr) << "read of a damaged entry succeeded";
    EXPECT_NE(rerr.message().find(c.message), std::string::npos) << rerr.message();
  }
}

}  // namespace
}  // namespace ziparchive
