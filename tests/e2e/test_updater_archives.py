"""The real updater.exe under Wine on archives as other writers make them:
more than 65,535 entries with the end record's counts stored modulo 65,536
(older Java and .NET writers, no ZIP64), and folders named with a trailing
backslash (.NET Framework's ZipFile, Windows PowerShell's Compress-Archive).
Every entry is written, or the archive is refused before anything is."""

import os
import shutil
import struct
import tempfile

import harness
from harness import log_messages, read, write
from make_archives import WINDOWS_NAMES, windows_entry_data, wrapped_entry, write_wrapped_zip, write_windows_zip
from test_updater_flow import UpdaterFolder

COUNT = 70000  # the end record's counts read 4,464
# Wine writes about a hundred files a second here, so 70,000 files would
# take over ten minutes. The archive holds 70,000 entries all the same: real
# files at both ends and, between them, control files that the updater
# leaves out by name without touching the disk. Read by the count, the
# files at the end would be missing.
FILES_AT_EACH_END = 100


def entry(n):
    if FILES_AT_EACH_END <= n < COUNT - FILES_AT_EACH_END:
        return "skipped/%05d/run.bat" % n, b"@rem entry %d\r\n" % n
    return wrapped_entry(n)


def written_files():
    return [wrapped_entry(n) for n in list(range(FILES_AT_EACH_END)) + list(range(COUNT - FILES_AT_EACH_END, COUNT))]


def set_end_record_counts(path, count):
    """Both classic end record counts (this disk, total) set to `count`."""
    data = bytearray(read(path))
    end = data.rindex(b"PK\x05\x06")
    struct.pack_into("<HH", data, end + 8, count, count)
    write(path, bytes(data))


class UpdaterArchives(UpdaterFolder):
    @classmethod
    def setUpClass(cls):
        # Made once: the archive of 70,000 entries takes a few seconds.
        cls.made = tempfile.mkdtemp(prefix="pm-wrapped-")
        cls.wrapped = os.path.join(cls.made, "wrapped.zip")
        write_wrapped_zip(cls.wrapped, COUNT, entry)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.made, True)

    def test_every_entry_is_written_when_the_count_wrapped(self):
        shutil.copy(self.wrapped, os.path.join(self.app, "update.zip"))
        done = self.run_updater(self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stdout)
        expected = written_files()
        self.assertEqual(sorted(os.listdir(os.path.join(self.app, "files"))),
                         [name.split("/")[1] for name, _ in expected])
        for name, data in expected:
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        self.assertFalse(os.path.exists(os.path.join(self.app, "skipped")))
        self.assertEqual(log_messages(os.path.join(self.app, "updater.log"))[-1], "更新完成")

    def test_counts_the_directory_does_not_bear_out_are_refused_before_writing(self):
        # One lower than the wrapped count: read by the count, the last entry
        # would be dropped without a word.
        for count in ((COUNT - 1) % 0x10000, (COUNT + 1) % 0x10000):
            with self.subTest(count=count):
                zip_path = os.path.join(self.app, "update.zip")
                shutil.copy(self.wrapped, zip_path)
                set_end_record_counts(zip_path, count)
                before = harness.tree(self.app, skip={"updater.log"})
                done = self.run_updater(self.app_win, "main.exe")
                self.assertEqual(done.returncode, 1, done.stdout)
                self.assertEqual(harness.tree(self.app, skip={"updater.log"}), before)
                self.assertEqual(log_messages(os.path.join(self.app, "updater.log"))[-1],
                                 "更新失败: 解压失败: 打开 zip 失败: damaged zip file: end record counts %d entries, "
                                 "the central directory holds %d" % (count, COUNT))

    def test_backslash_folders_are_made_as_folders(self):
        write_windows_zip(os.path.join(self.app, "update.zip"), WINDOWS_NAMES)
        done = self.run_updater(self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stdout)
        written = harness.tree(self.app, skip={"updater.log", "update.zip", "updater.exe", "main.exe", "adb.exe"})
        expected = {}
        for name in WINDOWS_NAMES:
            parts = name.rstrip("\\").split("\\")
            for depth in range(1, len(parts)):
                expected[os.path.join(*parts[:depth])] = "<dir>"
            expected[os.path.join(*parts)] = "<dir>" if name.endswith("\\") else windows_entry_data(name)
        self.assertEqual(written, expected)
        self.assertEqual(log_messages(os.path.join(self.app, "updater.log"))[-1], "更新完成")


if __name__ == "__main__":
    harness.main()
