"""The real updater.exe under Wine and Xvfb, and the paths of the folder it
updates: names that climb out of the folder, rooted, UNC and device names,
paths longer than 260 characters, an application folder at a drive root.
A file of its own so that ctest runs it beside test_updater_flow.py."""

import os
import shutil
import subprocess

import harness
from harness import lines_of, log_messages, make_zip, prog, read, tree, wait_for, write
from test_updater_flow import NEW_MAIN_TAIL, UpdaterFolder


class UpdaterPaths(UpdaterFolder):
    def test_nothing_is_written_outside_the_folder(self):
        # The folder one level down, so that its parent holds nothing but
        # what the test put there.
        outer = os.path.join(self.tmp, "outer")
        os.makedirs(outer)
        shutil.move(self.app, os.path.join(outer, "app"))
        self.app = os.path.join(outer, "app")
        self.app_win = harness.to_win_path(self.app)
        outer_win = harness.to_win_path(outer)
        write(os.path.join(outer, "escape1.txt"), b"must stay")
        before = tree(outer)

        def outside_unchanged():
            after = tree(outer)
            for snapshot in (before, after):
                for key in [k for k in snapshot if k == "app" or k.startswith("app/")]:
                    del snapshot[key]
            self.assertEqual(after, before)

        # Names that climb out are refused silently; rooted names and a UNC
        # form land inside.
        refused = ["../escape1.txt", "a/../../escape2.txt", "..\\escape3.txt", "a\\..\\..\\escape4.txt",
                   "a/..\\../escape5.txt"]
        inside = ["/abs1.txt", "\\abs2.txt", "\\\\server\\share\\unc.txt", "inside.txt"]
        make_zip(os.path.join(self.app, "update.zip"),
                 [(n.encode(), ("payload " + n).encode(), False, True) for n in refused + inside])
        done = self.run_updater(self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stdout)
        outside_unchanged()
        for name, rel in [("/abs1.txt", "abs1.txt"), ("\\abs2.txt", "abs2.txt"),
                          ("\\\\server\\share\\unc.txt", "server/share/unc.txt"), ("inside.txt", "inside.txt")]:
            self.assertEqual(read(os.path.join(self.app, rel)), ("payload " + name).encode())
        self.assertFalse(os.path.exists(os.path.join(self.app, "a")))

        # A device name would reach the device, a ":" another file's stream
        # or a drive: such a name fails the update, wherever it would land,
        # and nothing inside or outside changes.
        for name in ["CON", "aux.txt", "sub/nul", "C:\\drive.txt", "C:drive-relative.txt",
                     "\\\\?\\" + outer_win + "\\long.txt", outer_win + "\\absolute.txt", "dir/na:me.txt"]:
            make_zip(os.path.join(self.app, "update.zip"), [(b"first.txt", b"first", False, True),
                                                            (name.encode(), b"payload", False, True)])
            inside_before = tree(self.app, skip={"updater.log", "update.zip"})
            done = self.run_updater(self.app_win, "main.exe")
            self.assertEqual(done.returncode, 1, name)
            messages = log_messages(os.path.join(self.app, "updater.log"))
            self.assertTrue(messages[-1].startswith("更新失败: 解压失败: 解压 %s 失败: 无效的文件名: " % name), messages[-1])
            self.assertEqual(tree(self.app, skip={"updater.log", "update.zip"}), inside_before)
            outside_unchanged()

    def test_names_windows_takes_for_one_file(self):
        # Two entries whose names differ in letter case, by a rule beyond
        # Latin (pinyin's Ǎ and ǎ), are one file on Windows: the later one
        # wins, whole, and the files after them are written.
        make_zip(os.path.join(self.app, "update.zip"), [
            ("\u01cd.txt".encode(), os.urandom(300 * 1024), False, True),
            ("\u01ce.txt".encode(), b"the later one" * 80, False, True),
            (b"z.txt", b"after them", False, True),
        ])
        done = self.run_updater(self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(log_messages(os.path.join(self.app, "updater.log"))[-1], "更新完成")
        pair = [n for n in os.listdir(self.app) if n.lower() == "\u01ce.txt"]
        self.assertEqual(len(pair), 1, pair)
        self.assertEqual(read(os.path.join(self.app, pair[0])), b"the later one" * 80)
        self.assertEqual(read(os.path.join(self.app, "z.txt")), b"after them")

    def test_paths_longer_than_260_characters(self):
        # Entries nine folders down: their full paths pass 300 characters.
        # (The application folder itself stays short: Wine's process start
        # fails on a working directory that long, which is no file operation.)
        # And a name of 254 characters, which Windows takes (255 at most).
        deep = "/".join("level-%d-" % i + "x" * 24 for i in range(9))
        long_name = "L" * 250 + ".dat"
        self.assertGreater(len(self.app_win) + len(deep), 300)
        write(os.path.join(self.app, deep, "old.txt"), b"old")
        os.chmod(os.path.join(self.app, deep, "old.txt"), 0o444)
        make_zip(os.path.join(self.app, "update.zip"), [
            ((deep + "/old.txt").encode(), b"new", False, True),
            ((deep + "/子目录/文件.txt").encode("utf-8"), b"deep file", True, True),
            (b"updater.exe", b"new updater build", False, True),
            (long_name.encode(), b"a long name", False, True),
        ])
        done = self.run_updater(self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stdout)
        self.assertEqual(read(os.path.join(self.app, long_name)), b"a long name")
        self.assertEqual(read(os.path.join(self.app, deep, "old.txt")), b"new")
        self.assertEqual(read(os.path.join(self.app, deep, "子目录", "文件.txt")), b"deep file")
        self.assertEqual(sorted(os.listdir(os.path.join(self.app, deep))), ["old.txt", "子目录"])
        self.assertEqual(log_messages(os.path.join(self.app, "updater.log"))[-1], "更新完成")

    def test_application_folder_at_a_drive_root(self):
        # Drive P: of this test's Wine prefix is a temporary folder. The
        # updater runs in P:\sub, so a bare "P:" would mean that folder, not
        # the root where the application lies.
        root = harness.scratch_dir(self, "pm-drive-")
        drive = os.path.join(harness.ensure_prefix(), "dosdevices", "p:")
        if os.path.lexists(drive):
            os.remove(drive)
        os.symlink(root, drive)
        self.addCleanup(os.remove, drive)
        os.makedirs(os.path.join(root, "sub"))
        shutil.copy(os.path.join(harness.BIN_DIR, "updater.exe"), os.path.join(root, "updater.exe"))
        old_main = read(prog("dummy_app.exe"))
        write(os.path.join(root, "main.exe"), old_main)
        make_zip(os.path.join(root, "update.zip"), [(b"main.exe", old_main + NEW_MAIN_TAIL, False, True)])
        # The old application, started where the updater will be started,
        # shows that Wine makes that folder P:\sub.
        old_app = harness.start_exe(os.path.join(root, "main.exe"), env=self.env, cwd=os.path.join(root, "sub"),
                                    display=self.display, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.kill_group, old_app)
        wait_for(lambda: lines_of(self.app_log), "the old application to start")
        self.assertEqual(lines_of(self.app_log)[0].split("\t")[1], "P:\\sub")

        with open(os.path.join(self.records, "updater.out"), "wb") as out:
            proc = harness.start_exe(os.path.join(root, "updater.exe"), ["--update", "P:\\", "main.exe"],
                                     path_dirs=[prog("powershellbin")], env=self.env,
                                     cwd=os.path.join(root, "sub"), display=self.display, stdout=out,
                                     stderr=subprocess.STDOUT)
            try:
                code = proc.wait(timeout=240)
            finally:
                harness.kill_group(proc) if proc.poll() is None else None
        messages = log_messages(os.path.join(root, "updater.log"))
        self.assertEqual(code, 0, messages[-3:])
        self.assertEqual(messages[1], "工作目录: P:\\")
        self.assertEqual(read(os.path.join(root, "main.exe")), old_main + NEW_MAIN_TAIL)
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")
        started = lines_of(self.app_log)[1].split("\t")
        self.assertEqual(started[1:], ["P:\\", "P:\\main.exe"])


if __name__ == "__main__":
    harness.main()
