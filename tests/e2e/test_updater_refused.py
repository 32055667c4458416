"""Updates that cannot be applied, with the real updater.exe under Wine and
Xvfb and the application running: a damaged, cut-off or missing archive, a
folder or subfolder where no new file may be made, a folder where a file
goes, names Windows refuses or that name no plain file, an entry in the
update's own waiting room, a disk too small (a small tmpfs as the
application folder). Each is found while the new version is staged, before
anything is stopped: the application keeps running, not a file of its
folder changes, nothing is added, and the window shows why. A file of its
own so that ctest runs it beside test_faults_updater.py."""

import os
import subprocess

from harness import main, make_zip, read, write
from test_faults_updater import FaultsFolder, text


class UpdaterRefused(FaultsFolder):
    def test_refused_archive_with_a_changed_byte(self):
        def prepare():
            zip_path = self.folder_of_400_files()
            data = bytearray(read(zip_path))
            data[data.index(b"lib/m0250.dat") + len(b"lib/m0250.dat") + 1000] ^= 0x01  # inside the 251st's data
            write(zip_path, bytes(data))
        self.assert_refused_before_anything_changed(prepare, "解压失败: 解压 lib/m0250.dat 失败: CRC-32 mismatch: ")

    def test_refused_archive_cut_off(self):
        def prepare():
            zip_path = self.folder_of_400_files()
            data = read(zip_path)
            write(zip_path, data[:len(data) * 6 // 10])  # an interrupted download
        self.assert_refused_before_anything_changed(prepare, "解压失败: 打开 zip 失败: ")

    def test_refused_without_an_archive(self):
        self.assert_refused_before_anything_changed(lambda: self.fill_app({"a.txt": b"old a"}), "update.zip 不存在: ")

    def test_refused_folder_that_refuses_new_files(self):
        # Program Files without elevation, or Controlled Folder Access: no new
        # file may be made in the folder, the lock's file first of all. Under
        # Wine an immutable folder gives the same "access denied"; the log may
        # still be written.
        def prepare():
            self.fill_app({"a.txt": b"old a", "b.txt": b"old b"})
            make_zip(os.path.join(self.app, "update.zip"), [("a.txt", b"new a"), ("b.txt", b"new b")])
            write(os.path.join(self.app, "updater.log"), b"")
            subprocess.run(["chattr", "+i", self.app], check=True)
            self.addCleanup(subprocess.run, ["chattr", "-i", self.app])
        self.assert_refused_before_anything_changed(
            prepare, "无法锁定应用程序文件夹: lock %s\\.palomir-update-lock: " % self.app_win)

    def test_refused_disk_too_small(self):
        # Six new files of 400 KB that do not compress, over six of 150 KB,
        # with 1 MB free.
        def prepare():
            self.mount_small_disk()
            self.fill_app({"f%d.bin" % i: text("f%d.bin" % i, "old", 150 * 1024) for i in range(6)})
            make_zip(os.path.join(self.app, "update.zip"), [("f%d.bin" % i, os.urandom(400 * 1024)) for i in range(6)])
            self.shrink_disk(1024 * 1024)
        self.assert_refused_before_anything_changed(prepare, "解压失败: 磁盘空间不足: 更新需要 ")

    def test_refused_subfolder_that_refuses_new_files(self):
        # A folder of the application with a deny rule of its own: found by
        # the file made and removed again in each folder of targets; the files
        # before it are staged by then, and all of them go again.
        def prepare():
            self.folder_of_400_files()
            write(os.path.join(self.app, "plugins", "x.dll"), b"old plugin")
            make_zip(os.path.join(self.app, "update.zip"),
                     [("lib/m%04d.dat" % i, text("m%04d" % i, "new", 2100)) for i in range(100)] +
                     [("new/folder/a.txt", b"in a new folder"), ("plugins/x.dll", b"new plugin")])
            subprocess.run(["chattr", "+i", os.path.join(self.app, "plugins")], check=True)
            self.addCleanup(subprocess.run, ["chattr", "-i", os.path.join(self.app, "plugins")])
        self.assert_refused_before_anything_changed(
            prepare, "解压失败: 解压 plugins/x.dll 失败: open %s\\plugins\\.palomir-update-" % self.app_win)

    def test_refused_folder_where_a_file_goes(self):
        def prepare():
            self.folder_of_400_files()
            os.remove(os.path.join(self.app, "lib", "m0300.dat"))
            write(os.path.join(self.app, "lib", "m0300.dat", "inside.txt"), b"a folder in the way")
        self.assert_refused_before_anything_changed(prepare, "解压失败: 解压 lib/m0300.dat 失败: 已有同名的文件夹: ")

    def refuse_names(self, names, expected):
        """An archive of good files with `names` among them: refused, nothing
        changed, the application left running."""
        def prepare():
            self.fill_app({"a.txt": b"old a", "z.txt": b"old z"})
            make_zip(os.path.join(self.app, "update.zip"),
                     [("a.txt", b"new a")] + [(n, ("payload of " + n).encode()) for n in names] + [("z.txt", b"new z")])
        self.assert_refused_before_anything_changed(prepare, expected)

    def test_refused_name_windows_refuses(self):
        # The waiting file is written under the target's own name, in the
        # update's room: the system refuses it there, before anything stops.
        self.refuse_names(["what?.txt"], "解压失败: 解压 what?.txt 失败: open %s\\.palomir-update-" % self.app_win)

    def test_refused_stream_of_another_file(self):
        self.refuse_names(["main.exe:Zone.Identifier"],
                          "解压失败: 解压 main.exe:Zone.Identifier 失败: 无效的文件名: 名称中有冒号")

    def test_refused_device_name(self):
        self.refuse_names(["lib/con.txt"], "解压失败: 解压 lib/con.txt 失败: 无效的文件名: con.txt 是设备名")

    def test_refused_entry_in_a_waiting_room(self):
        self.refuse_names([".palomir-update-4/x.txt"],
                          "解压失败: 解压 .palomir-update-4/x.txt 失败: 无效的文件名: 更新器自用的名称: .palomir-update-4")


if __name__ == "__main__":
    main()
