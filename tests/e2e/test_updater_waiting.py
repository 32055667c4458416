"""What the update's written files meet while they wait for their moves, with
the real updater.exe under Wine and Xvfb and the stand-in application
running: the application saving a file of its own the common way (through
"<name>.tmp"); a waiting file removed, or written into, or a folder of the
waiting room removed, before the stop (a scanner's quarantine, a cleaner);
a waiting file removed once the moves have begun; an updater killed while it
writes, then a
run with another archive; two updaters through two spellings of one folder;
and the window's bar while the files are written. Each ends with exit 0 and
every file as the archive holds it, or exit 1 with the application running
and every file as it was, and nothing of the update's own left in either
folder.

The moment before the stop is held by a watched taskkill: the stand-in
tool first on the updater's PATH, which records the call, waits, and then
runs Wine's real taskkill.exe."""

import glob
import os
import shutil
import subprocess
import sys
import time

import harness
from harness import FakeTools, lines_of, log_messages, make_zip, prog, read, tree, wait_for, write
from test_faults_updater import FaultsFolder, helper_running, text, waiting_files

REAL_TASKKILL = "C:\\windows\\system32\\taskkill.exe"


class WaitingFiles(FaultsFolder):
    def setUp(self):
        super().setUp()
        self.tools = FakeTools(self.records)
        self.stopbin = os.path.join(self.records, "stopbin")
        os.makedirs(self.stopbin)
        shutil.copy(prog("fake_tool.exe"), os.path.join(self.stopbin, "taskkill.exe"))
        self.tools.forward("taskkill", REAL_TASKKILL)

    def hold_the_stop(self, milliseconds=2500):
        """The updater's taskkill calls wait `milliseconds` each, the
        application still running, before the real taskkill runs."""
        self.tools.set_sleep("taskkill", milliseconds)

    def stop_called(self):
        return bool(self.tools.calls_of("taskkill"))

    def start_updater_at(self, folder_win, extra_env=None):
        """The updater of the folder, started through the path `folder_win`,
        with the watched taskkill first on its PATH."""
        proc = harness.start_exe(os.path.join(self.app, "updater.exe"), ["--update", folder_win, "main.exe"],
                                 path_dirs=[self.stopbin, prog("powershellbin")], env=dict(self.env, **(extra_env or {})),
                                 cwd=self.records, display=self.display, stdout=subprocess.DEVNULL,
                                 stderr=subprocess.DEVNULL)
        self.addCleanup(harness.kill_group, proc)
        return proc

    def rooms(self, folder):
        return glob.glob(os.path.join(folder, ".palomir-update-*"))

    def waiting_file_holding(self, folder, data):
        """The file waiting in the room of `folder` that holds `data`."""
        found = [os.path.join(room, name) for room in self.rooms(folder) for name, content in tree(room).items()
                 if name != "journal" and content == data]
        self.assertEqual(len(found), 1, "waiting files holding %r: %s" % (data[:30], found))
        return found[0]

    def messages(self):
        return log_messages(os.path.join(self.app, "updater.log"))

    def test_the_applications_own_save_through_a_tmp_file(self):
        # The application saves cache\state.json through cache\state.json.tmp
        # every millisecond while the update writes and waits; the archive
        # ships cache/state.json. The update's file must land, whatever the
        # application did with names of its own.
        new = {"lib/f%03d.dat" % i: text("f%03d" % i, "new", 40000) for i in range(100)}
        new["cache/state.json"] = b'{"shipped": "by the update"}\n'
        self.fill_app({"cache/state.json": b'{"old": true}\n'})
        make_zip(os.path.join(self.app, "update.zip"), list(new.items()))
        self.hold_the_stop()
        state = os.path.join(self.app, "cache", "state.json")
        # Only the old application saves: the new one is started with the
        # updater's environment, which does not ask for it.
        app = harness.start_exe(os.path.join(self.app, "main.exe"), env=dict(self.env, DUMMY_APP_SAVE="cache\\state.json"),
                                cwd=self.app, display=self.display)
        self.addCleanup(harness.kill_group, app)
        wait_for(lambda: read(state, b"").startswith(b"saved by the application"), "the application to save")

        proc = self.start_updater_at(self.app_win)
        wait_for(lambda: self.stop_called() or proc.poll() is not None, "the updater to stop the application", 120)
        first = read(state, b"")
        time.sleep(0.5)
        later = read(state, b"")
        code = proc.wait(timeout=240)

        messages = self.messages()
        self.assertEqual(code, 0, messages[-3:])
        self.assertNotEqual(first, later, "the application did not save while the update waited")
        for name, data in new.items():
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        # The application's own temporary file is its own business.
        left = [k for k in self.leftovers() if k != "app/cache/state.json.tmp"]
        self.assertEqual(len(left), 0, left)
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")
        print("saves while the update waited: %r, then %r" % (first.strip(), later.strip()), file=sys.stderr)

    def test_waiting_files_removed_or_changed_are_written_again(self):
        new = self.folder_with_per_user_files()
        extra = {"extra/deep/x1.dat": b"a file in a folder of its own", "extra/deep/x2.dat": b"and another"}
        make_zip(os.path.join(self.app, "update.zip"), [("updater.exe", b"new updater build"),
                                                        ("cloud.log", b"shipped log"),
                                                        ("db/new.db", b"shipped database")]
                 + list(new.items()) + list(extra.items()))
        self.hold_the_stop()
        self.start_app()
        proc = self.start_updater_at(self.app_win)
        wait_for(lambda: self.stop_called() or proc.poll() is not None, "the updater to stop the application", 120)
        self.assertIsNone(proc.poll())
        # A quarantine, a program that writes into a file of the same size,
        # a per-user copy replaced by another file, and a whole folder of the
        # room removed (a cleaner).
        os.remove(self.waiting_file_holding(self.app, new["lib/f010.dat"]))
        changed = self.waiting_file_holding(self.app, new["lib/f020.dat"])
        with open(changed, "r+b") as f:
            f.write(b"X" * 16)
        user_copy = self.waiting_file_holding(self.brand, b"shipped log")
        write(user_copy + ".x", b"someone else's")
        os.replace(user_copy + ".x", user_copy)
        shutil.rmtree(os.path.dirname(os.path.dirname(self.waiting_file_holding(self.app, extra["extra/deep/x1.dat"]))))
        code = proc.wait(timeout=240)

        messages = self.messages()
        self.assertEqual(code, 0, messages[-3:])
        # In archive order: cloud.log comes before the lib files, the extra
        # folder after them.
        rewritten = [m for m in messages if m.startswith("[UpdateDiag] waiting_file_rewritten ")]
        expected = [("cloud.log", "changed"), ("lib/f010.dat", "missing"), ("lib/f020.dat", "changed"),
                    ("extra/deep/x1.dat", "missing"), ("extra/deep/x2.dat", "missing")]
        self.assertEqual(len(rewritten), len(expected), rewritten)
        for line, (name, why) in zip(rewritten, expected):
            self.assertIn('file="%s"' % name, line)
            self.assertTrue(line.endswith("reason=" + why), line)
        self.assertEqual(messages[-1], "更新完成")
        self.assert_updated(dict(new, **extra))
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")
        print("written again: %s" % rewritten, file=sys.stderr)

    def test_a_waiting_file_removed_once_the_moves_have_begun(self):
        # A scanner that puts a new file in quarantine late, once the first
        # files have been moved: the file is written again from the archive
        # and moved, and the update completes with the application running.
        old = {"lib/f%04d.dat" % i: text("f%04d" % i, "old", 2000 + i) for i in range(3000)}
        new = {name: text(name, "new", 2000 + i) for i, name in enumerate(old)}
        self.fill_app(old)
        make_zip(os.path.join(self.app, "update.zip"), list(new.items()))
        self.start_app()
        proc = self.start_updater_at(self.app_win)
        first = os.path.join(self.app, "lib", "f0000.dat")
        moving = harness.poll(lambda: read(first, b"") == new["lib/f0000.dat"] or proc.poll() is not None, 240,
                              interval=0.002)
        self.assertTrue(moving and proc.poll() is None, "the moves did not begin")
        late = "lib/f2900.dat"
        waiting = [p for r in self.rooms(self.app) for p in (os.path.join(r, "files", late), os.path.join(r, late))
                   if os.path.exists(p)]
        self.assertEqual(len(waiting), 1, waiting)
        os.remove(waiting[0])
        code = proc.wait(timeout=240)

        messages = self.messages()
        self.assertEqual(code, 0, messages[-3:])
        rewritten = [m for m in messages if m.startswith("[UpdateDiag] waiting_file_rewritten ")]
        self.assertEqual(len(rewritten), 1, rewritten)
        self.assertIn('file="%s"' % late, rewritten[0])
        self.assertTrue(rewritten[0].endswith("reason=missing"), rewritten[0])
        for name, data in new.items():
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        self.assertEqual(self.leftovers(), [])
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the application to start again")

    def test_waiting_file_that_cannot_be_written_again_moves_nothing(self):
        # A waiting file goes while the disk fills up: it cannot be written
        # again, so nothing moves, every waiting file goes, and the
        # application is started again as it was.
        self.mount_small_disk()
        old = {"f%d.bin" % i: text("f%d.bin" % i, "old", 150 * 1024) for i in range(6)}
        new = {"f%d.bin" % i: text("f%d.bin" % i, "new", 400 * 1024) for i in range(6)}
        self.fill_app(old)
        make_zip(os.path.join(self.app, "update.zip"), list(new.items()))
        self.shrink_disk(4 * 1024 * 1024)
        self.hold_the_stop()
        self.start_app()
        before = tree(self.app, skip={"updater.log"})
        outside = self.outside()
        proc = self.start_updater_at(self.app_win)
        wait_for(lambda: self.stop_called() or proc.poll() is not None, "the updater to stop the application", 120)
        os.remove(self.waiting_file_holding(self.app, new["f3.bin"]))
        filler = os.path.join(self.app, "someone-else.bin")
        st = os.statvfs(self.app)
        write(filler, b"x" * (st.f_bavail * st.f_frsize - 64 * 1024))
        code = proc.wait(timeout=240)
        os.remove(filler)

        messages = self.messages()
        self.assertEqual(code, 1, messages[-3:])
        self.assertTrue(messages[-1].startswith(
            "更新失败: 解压失败: 解压 f3.bin 失败: 等待中的文件已被删除或更改，且无法重新写入: "), messages[-1])
        self.assertIn("[UpdateDiag] relaunch executable=%s" % harness_q(self.app_win + "\\main.exe"), messages)
        self.assertEqual([m for m in messages if "launch_success" in m], [])
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the application to start again")
        self.assertEqual(tree(self.app, skip={"updater.log"}), before)
        self.assertEqual(self.leftovers(), [])
        self.assertEqual(self.outside(), outside)
        print("refused after the stop: %s" % messages[-1], file=sys.stderr)

    def test_killed_while_writing_then_another_archive(self):
        # The first archive's files are large and many, so that the kill
        # comes while they are written; the next run brings other files.
        first = {"big/f%03d.bin" % i: text("f%03d" % i, "first", 300 * 1024) for i in range(60)}
        self.fill_app({"keep.txt": b"not in any archive"})
        make_zip(os.path.join(self.app, "update.zip"), list(first.items()))
        self.start_app()
        proc = self.start_updater_at(self.app_win)

        def writing():
            return any(waiting_files(r) > 5 for r in self.rooms(self.app))
        try:
            self.assertTrue(harness.poll(lambda: writing() or proc.poll() is not None, 120, interval=0.005))
            self.assertIsNone(proc.poll(), "the update ended before the kill")
        finally:
            harness.kill_group(proc)
        self.assertEqual(len(self.rooms(self.app)), 1, "the killed run left no room")
        self.assertEqual([m for m in self.messages() if "processes_killed" in m], [], "killed after writing")
        harness.end_dummy_apps(self.app_log, self.env)
        with open(self.app_log, "w"):
            pass
        second = {"other/g%02d.txt" % i: text("g%02d" % i, "second", 3000) for i in range(20)}
        make_zip(os.path.join(self.app, "update.zip"), list(second.items()))
        self.start_app()

        code = self.run_updater()

        messages = self.messages()
        self.assertEqual(code, 0, messages[-3:])
        for name, data in second.items():
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        self.assertFalse(os.path.exists(os.path.join(self.app, "big")), "the killed run's folder stayed")
        self.assertEqual(read(os.path.join(self.app, "keep.txt")), b"not in any archive")
        self.assertEqual(self.leftovers(), [])
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")

    def test_two_updaters_through_two_spellings_of_one_folder(self):
        # A symbolic link to the folder, and a drive letter of its own (as
        # subst makes one): the lock is the folder's, whatever the path.
        link = os.path.join(self.root, "link-to-app")
        os.symlink(self.app, link)
        drive = os.path.join(harness.ensure_prefix(), "dosdevices", "p:")
        if os.path.lexists(drive):
            os.remove(drive)
        os.symlink(self.app, drive)
        self.addCleanup(os.remove, drive)
        for spelling in (harness.to_win_path(link), "P:\\"):
            with self.subTest(spelling):
                shutil.rmtree(self.app, ignore_errors=True)
                new = self.folder_with_per_user_files()
                with open(self.app_log, "w"):
                    pass
                self.assertTrue(harness.poll(lambda: not helper_running(), 60), "a helper did not end")
                self.start_app()
                first = self.start_updater_at(self.app_win)
                second = self.start_updater_at(spelling)
                codes = sorted([first.wait(timeout=240), second.wait(timeout=240)])

                messages = self.messages()
                self.assertEqual(codes, [0, 1], messages)
                self.assertEqual(messages.count("更新完成"), 1)
                self.assertEqual(messages.count("更新失败: 另一个更新器正在更新此文件夹"), 1)
                self.assert_updated(new)
                wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")
                harness.end_dummy_apps(self.app_log, self.env)


    def test_the_bar_moves_while_the_files_are_written(self):
        # 1,500 files under the model of an on-access scanner (40 ms in every
        # close of a file written into the folder): the writing takes
        # seconds, as on a user's machine, and the window is read meanwhile.
        new = {"data/d%d/f%04d.bin" % (i % 9, i): text("f%04d" % i, "new", 3000 + i) for i in range(1500)}
        self.fill_app({})
        make_zip(os.path.join(self.app, "update.zip"), list(new.items()))
        app = self.start_app()
        scanner = dict(LD_PRELOAD=os.environ["PM_SLOW_CLOSE_LIB"], PM_SLOW_CLOSE_DIR=self.app, PM_SLOW_CLOSE_MS="40",
                       PM_SLOW_CLOSE_STATS=os.path.join(self.records, "scanner.txt"))
        started = time.monotonic()
        proc = self.start_updater_at(self.app_win, scanner)
        samples = []  # (seconds, bar, percentage line, status line, the application still running)
        while proc.poll() is None and time.monotonic() - started < 240:
            texts = self.window_texts()
            running = app.poll() is None
            bars = [int(t[len("progress="):]) for t in texts if t.startswith("progress=")]
            if bars and len(texts) == 3:
                samples.append((time.monotonic() - started, bars[0], texts[2], texts[0], running))
        code = proc.wait(timeout=240)

        messages = self.messages()
        self.assertEqual(code, 0, messages[-3:])
        for name, data in new.items():
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        bars = [bar for _, bar, _, _, _ in samples]
        self.assertEqual(bars, sorted(bars), "the bar went back: %s" % samples)
        writing = sorted({bar for _, bar, percent, _, running in samples
                          if running and 0 < bar < 80 and percent == "%d%%" % bar})
        self.assertGreaterEqual(len(writing), 2, "the bar did not move while the files were written: %s" % samples)
        self.assertFalse(samples[-1][4], "the application was never stopped")
        for at, bar, percent, status, running in samples:
            print("%6.2f s  bar %3d  %-5s %s%s" % (at, bar, percent, status, "" if running else "  (application stopped)"),
                  file=sys.stderr)


def harness_q(text):
    """The log's %q: double quotes, backslash and quote escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


if __name__ == "__main__":
    harness.main()
