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
        # form land inside; device names resolve outside the folder.
        refused = ["../escape1.txt", "a/../../escape2.txt", "..\\escape3.txt", "a\\..\\..\\escape4.txt",
                   "a/..\\../escape5.txt", "CON", "aux.txt"]
        inside = ["/abs1.txt", "\\abs2.txt", "\\\\server\\share\\unc.txt", "inside.txt"]
        make_zip(os.path.join(self.app, "update.zip"),
                 [(n.encode(), ("payload " + n).encode(), False, True) for n in refused + inside])
        done = self.run_updater(self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stdout)
        outside_unchanged()
        for name, rel in [("/abs1.txt", "abs1.txt"), ("\\abs2.txt", "abs2.txt"),
                          ("\\\\server\\share\\unc.txt", "server/share/unc.txt"), ("inside.txt", "inside.txt")]:
            self.assertEqual(read(os.path.join(self.app, rel)), ("payload " + name).encode())
        for name in ("CON", "aux.txt", "a"):
            self.assertFalse(os.path.exists(os.path.join(self.app, name)), name)

        # A ":" after the first element makes a name that Windows refuses
        # (the entry then fails the update) and Wine may take as a plain
        # name inside the folder; either way nothing outside changes.
        for name in ["C:\\drive.txt", "C:drive-relative.txt", "\\\\?\\" + outer_win + "\\long.txt",
                     outer_win + "\\absolute.txt", "dir/na:me.txt"]:
            make_zip(os.path.join(self.app, "update.zip"), [(name.encode(), b"payload", False, True)])
            done = self.run_updater(self.app_win, "main.exe")
            self.assertIn(done.returncode, (0, 1), name)
            messages = log_messages(os.path.join(self.app, "updater.log"))
            if done.returncode == 1:
                self.assertTrue(messages[-1].startswith("更新失败: 解压失败: 解压 %s 失败: " % name), messages[-1])
            else:
                self.assertEqual(messages[-1], "更新完成")
            outside_unchanged()

    def test_paths_longer_than_260_characters(self):
        # Entries nine folders down: their full paths pass 300 characters.
        # (The application folder itself stays short: Wine's process start
        # fails on a working directory that long, which is no file operation.)
        deep = "/".join("level-%d-" % i + "x" * 24 for i in range(9))
        self.assertGreater(len(self.app_win) + len(deep), 300)
        write(os.path.join(self.app, deep, "old.txt"), b"old")
        os.chmod(os.path.join(self.app, deep, "old.txt"), 0o444)
        make_zip(os.path.join(self.app, "update.zip"), [
            ((deep + "/old.txt").encode(), b"new", False, True),
            ((deep + "/子目录/文件.txt").encode("utf-8"), b"deep file", True, True),
            (b"updater.exe", b"new updater build", False, True),
        ])
        done = self.run_updater(self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stdout)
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
