"""Faults that need Windows file semantics, with the real updater.exe under
Wine and Xvfb: a target held open without sharing by another program, a
held file named like a temporary one, a read-only target; a disk that
fills up while the application is down; two updaters on one folder;
updaters killed at any moment, then a run that repairs; and a fault on the
main thread while the update task runs. After each run every file holds
its complete old or its complete new content, nothing of the update's own
(waiting rooms, staged updaters) is left, and nothing was written beside the
per-user folder (Wine's own, which Wine takes from its registry, not from
APPDATA). The updates refused before anything is stopped are
test_updater_refused.py."""

import os
import shutil
import subprocess
import sys
import time
import unittest

import harness
from harness import FakeTools, lines_of, log_messages, make_zip, md5_of, prog, read, tree, wait_for, write


def text(name, version, size):
    line = ("%s content of %s\n" % (version, name)).encode()
    return (line * (size // len(line) + 1))[:size]


class FaultsFolder(unittest.TestCase):
    """The application folder, the per-user folder in use, and the updater,
    the application and the holders run under Wine and Xvfb. No tests of its
    own (test_updater_refused.py shares it)."""

    def setUp(self):
        harness.ensure_prefix()
        # The watched tree holds only the application folder, the per-user
        # folder and a neighbour file; the test programs record elsewhere.
        self.root = harness.scratch_dir(self, "pm-faults-")
        self.records = harness.scratch_dir(self, "pm-faults-records-")
        self.app = os.path.join(self.root, "app")
        self.app_win = harness.to_win_path(self.app)
        # The per-user folder in use, under a name of this test alone.
        self.soft = ("faults-" + os.path.basename(self.root)).encode()
        self.brand = harness.brand_folder(self.soft)
        write(os.path.join(self.brand, "Palomir.db"), b"user database")
        self.addCleanup(shutil.rmtree, self.brand, True)
        write(os.path.join(self.root, "neighbour.txt"), b"beside the application folder")
        self.app_log = os.path.join(self.records, "app_started.txt")
        self.env = dict(FakeTools(self.records).env(),  # the stand-in for powershell.exe records here
                        DUMMY_APP_LOG=harness.to_win_path(self.app_log),
                        HOLD_FILE_LOG=harness.to_win_path(os.path.join(self.records, "hold_file.txt")))
        self.display = harness.Xvfb.for_test(self)
        self.addCleanup(harness.end_dummy_apps, self.app_log, self.env)

    def fill_app(self, files):
        os.makedirs(self.app, exist_ok=True)
        write(os.path.join(self.app, "datas", "soft.txt"), self.soft)
        shutil.copy(os.path.join(harness.BIN_DIR, "updater.exe"), os.path.join(self.app, "updater.exe"))
        shutil.copy(prog("dummy_app.exe"), os.path.join(self.app, "main.exe"))
        for name, data in files.items():
            write(os.path.join(self.app, name), data)

    def outside(self):
        return {k: v for k, v in tree(self.root, content=md5_of).items() if not (k == "app" or k.startswith("app/"))}

    def leftovers(self):
        """What the update keeps of its own while it runs, in the application
        folder and the per-user folder: waiting rooms and what is in them,
        staged updaters, the folder's lock; and temporary files."""
        def own(name):
            return name.endswith(".tmp") or ".pending" in name or ".palomir-update-" in name
        found = ["app/" + k for k in tree(self.app, content=md5_of) if own(k)]
        found += ["appdata/" + k for k in tree(self.brand, content=md5_of) if own(k)]
        return sorted(found)

    def start_updater(self):
        """The updater, updating the folder; ended at the test's end if it
        has not ended by then. Its output goes to the null device, and the
        waits are on the process itself: the application it starts would
        hold output pipes open long after the updater has ended."""
        proc = harness.start_exe(os.path.join(self.app, "updater.exe"), ["--update", self.app_win, "main.exe"],
                                 path_dirs=[prog("powershellbin")], env=self.env, cwd=self.records,
                                 display=self.display, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(harness.kill_group, proc)
        return proc

    def run_updater(self):
        """The updater's exit code."""
        return self.start_updater().wait(timeout=240)

    def hold(self, path):
        """Starts hold_file.exe on `path` and waits until it holds the file."""
        hold_log = os.path.join(self.records, "hold_file.txt")
        known = len(lines_of(hold_log))
        # On the updater's display: the first Wine program of a session
        # decides whether its desktop has one.
        holder = harness.start_exe(prog("hold_file.exe"), [harness.to_win_path(path)], env=self.env,
                                   cwd=self.records, display=self.display)
        self.addCleanup(harness.kill_group, holder)
        wait_for(lambda: len(lines_of(hold_log)) > known, "hold_file.exe to open " + path)
        pid, state = lines_of(hold_log)[known].split("\t")
        self.assertEqual(state, "opened")
        self.addCleanup(harness.run_exe, "taskkill.exe", ["/PID", pid, "/F"], env=self.env, timeout=60)

    def mount_small_disk(self):
        """A tmpfs of the test's own as the application folder, with room to
        spare until shrink_disk(); the test fails without root."""
        os.makedirs(self.app)
        mounted = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=64m", "tmpfs", self.app],
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL).returncode == 0
        self.assertTrue(mounted, "mounting a tmpfs failed: the test needs root")
        self.addCleanup(subprocess.run, ["umount", "-l", self.app])

    def shrink_disk(self, free):
        """Leaves `free` bytes free on the small disk beside what it holds."""
        st = os.statvfs(self.app)
        used = (st.f_blocks - st.f_bfree) * st.f_frsize
        subprocess.run(["mount", "-o", "remount,size=%d" % (used + free), self.app], check=True)

    def start_app(self):
        """The old application, running from its folder."""
        proc = harness.start_exe(os.path.join(self.app, "main.exe"), env=self.env, cwd=self.app,
                                 display=self.display)
        self.addCleanup(harness.kill_group, proc)
        wait_for(lambda: len(lines_of(self.app_log)) == 1, "the application to start")
        return proc

    def window_texts(self):
        """What the updater's window shows now, one text a control; none
        when it is not open."""
        done = harness.run_exe(prog("window_text.exe"), ["PalomirUpdaterClass"], env=self.env,
                               display=self.display, timeout=60)
        return done.stdout.decode("utf-8", "replace").splitlines() if done.returncode == 0 else []

    def run_refused_update(self):
        """Runs an update that must fail: its exit code, the failure in its
        log, and what its window showed while the failure stayed on screen."""
        log = os.path.join(self.app, "updater.log")
        proc = self.start_updater()

        def failed():
            return [m for m in harness.log_messages_so_far(log) if m.startswith("更新失败: ")]
        wait_for(lambda: proc.poll() is not None or failed(), "the update to fail", timeout=120)
        message = failed()[0][len("更新失败: "):] if failed() else "(no failure logged)"
        # The failure stays in the window for 5 seconds.
        shown = harness.poll(lambda: [t for t in self.window_texts() if message in t], timeout=4)
        return proc.wait(timeout=120), message, shown

    def assert_refused_before_anything_changed(self, prepare, expected):
        """The update is refused with a message starting with `expected`,
        while the application goes on running and no file of its folder
        changes. `prepare` makes the folder's update.zip and condition."""
        prepare()
        app = self.start_app()
        before = tree(self.app, skip={"updater.log"})
        outside = self.outside()

        code, message, shown = self.run_refused_update()

        messages = log_messages(os.path.join(self.app, "updater.log"))
        self.assertEqual(code, 1, messages[-3:])
        self.assertTrue(message.startswith(expected), message)
        self.assertTrue(shown, "the window did not show %r" % message)
        self.assertIsNone(app.poll(), "the application was ended")
        self.assertEqual(len(lines_of(self.app_log)), 1)  # and not started again
        self.assertEqual([m for m in messages if "processes_killed" in m], [])
        self.assertEqual(tree(self.app, skip={"updater.log"}), before)
        self.assertEqual(self.outside(), outside)
        print("refused: %s; the window showed %r" % (message, shown[0]), file=sys.stderr)

    # An update that cannot be applied: each case below leaves the running
    # application alone and every file of its folder as it was.

    def folder_with_per_user_files(self):
        """200 old files and the archive of their new versions, a new updater
        and per-user files among them; returns the new versions."""
        old = {"lib/f%03d.dat" % i: text("f%03d" % i, "old", 4000 + 11 * i) for i in range(200)}
        new = {name: text(name, "new", 4000 + 11 * i) for i, name in enumerate(old)}
        self.fill_app(old)
        make_zip(os.path.join(self.app, "update.zip"), [("updater.exe", b"new updater build"),
                                                        ("cloud.log", b"shipped log"),
                                                        ("db/new.db", b"shipped database")] + list(new.items()))
        return new

    def assert_updated(self, new):
        """Every file new, the per-user copies made, nothing of the update's
        own left in either folder but one staged updater (the recording
        helper's), once the helper, which holds the folder's lock, has ended."""
        self.assertTrue(harness.poll(lambda: not helper_running(), 60), "the helper did not end")
        for name, data in new.items():
            self.assertEqual(read(os.path.join(self.app, name)), data, name)
        self.assertEqual(read(os.path.join(self.brand, "cloud.log")), b"shipped log")
        self.assertEqual(read(os.path.join(self.brand, "db", "new.db")), b"shipped database")
        left = self.leftovers()
        self.assertEqual(len(left), 1, left)
        self.assertRegex(left[0], r"^app/updater\.exe\.\d+\.pending$")

    def folder_of_400_files(self):
        """The folder with 400 files, and the archive of their new versions
        (stored, so that a changed byte is a CRC-32 mismatch)."""
        old = {"lib/m%04d.dat" % i: text("m%04d" % i, "old", 2000 + 7 * i) for i in range(400)}
        self.fill_app(old)
        zip_path = os.path.join(self.app, "update.zip")
        make_zip(zip_path, [(name, text(name, "new", 2100 + 7 * i), False, False) for i, name in enumerate(old)])
        return zip_path


def waiting_files(room):
    """How many files wait in a waiting room (its journal aside)."""
    return sum(len(files) for _, _, files in os.walk(room)) - os.path.exists(os.path.join(room, "journal"))


def helper_running():
    """Whether a helper (the PowerShell stand-in under Wine) is running."""
    for entry in os.listdir("/proc"):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                if f.read().split(b"\0")[0].lower().endswith(b"\\powershell.exe"):
                    return True
        except OSError:
            pass
    return False


class UpdaterFaults(FaultsFolder):
    def test_files_in_use_are_skipped_and_read_only_targets_replaced(self):
        old = {"held.dat": text("held.dat", "old", 5000), "readonly.cfg": b"old settings",
               "plain.txt": b"old plain", "leftover.dat": b"old leftover"}
        new = {"held.dat": text("held.dat", "new", 7000), "readonly.cfg": b"new settings",
               "plain.txt": b"new plain", "leftover.dat": b"new leftover", "cloud.log": b"shipped log"}
        # A file named as the target plus ".tmp", which someone holds (the
        # application's save in progress, say): the update's own files wait
        # elsewhere, so it is no concern of the update, and stays as it is.
        leftover_tmp = b"someone else's file named like a temporary one"
        self.fill_app(dict(old, **{"leftover.dat.tmp": leftover_tmp}))
        os.chmod(os.path.join(self.app, "readonly.cfg"), 0o444)  # Wine's read-only attribute
        make_zip(os.path.join(self.app, "update.zip"), list(new.items()))
        self.hold(os.path.join(self.app, "held.dat"))
        self.hold(os.path.join(self.app, "leftover.dat.tmp"))
        before = self.outside()

        code = self.run_updater()

        messages = log_messages(os.path.join(self.app, "updater.log"))
        self.assertEqual(code, 0, messages[-3:])
        self.assertEqual(read(os.path.join(self.app, "held.dat")), old["held.dat"])
        self.assertEqual(read(os.path.join(self.app, "leftover.dat")), new["leftover.dat"])
        self.assertEqual(read(os.path.join(self.app, "readonly.cfg")), new["readonly.cfg"])
        self.assertEqual(read(os.path.join(self.app, "plain.txt")), new["plain.txt"])
        self.assertEqual(read(os.path.join(self.brand, "cloud.log")), new["cloud.log"])
        self.assertEqual(self.leftovers(), ["app/leftover.dat.tmp"])
        self.assertEqual(read(os.path.join(self.app, "leftover.dat.tmp")), leftover_tmp)
        skipped = [m for m in messages if "extract_skipped_locked" in m]
        self.assertEqual(len(skipped), 1, messages)
        self.assertIn('file="held.dat"', skipped[0])
        # The replacing move was refused.
        self.assertIn('error="rename ', skipped[0])
        self.assertEqual(messages[-1], "更新完成")
        self.assertEqual(self.outside(), before)
        print("in use: %s" % skipped, file=sys.stderr)

    def test_fault_on_the_main_thread_while_the_task_runs(self):
        # A test program runs the updater's run sequence with an update task
        # that writes log lines without pause and a fault thrown on the main
        # thread. The process must end at once with exit code 2, without
        # static teardown (its exit handler would create the marker file),
        # and with every log line complete.
        folder = os.path.join(self.records, "main-thread-fault")
        os.makedirs(folder)
        proc = harness.start_exe(prog("updater_main_thread_fault.exe"), [harness.to_win_path(folder)],
                                 env=self.env, cwd=self.records, display=self.display,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=120)
        except subprocess.TimeoutExpired:
            harness.kill_group(proc)
            raise
        self.assertEqual(code, 2)
        self.assertFalse(os.path.exists(os.path.join(folder, "static_teardown.txt")))
        log = read(os.path.join(folder, "updater.log"))
        self.assertTrue(log.endswith(b"\n"), log[-200:])
        messages = log_messages(os.path.join(folder, "updater.log"))
        panic = messages.index("PANIC: injected fault on the main thread")
        self.assertGreaterEqual(len([m for m in messages[:panic] if m.startswith("task line ")]), 300)
        print("main-thread fault: exit %d, %d log lines, PANIC at line %d" % (code, len(messages), panic + 1),
              file=sys.stderr)

    def test_disk_full_while_the_application_is_down(self):
        # The disk has room while the update is staged, and then something
        # else takes all of it but a little once the application is gone:
        # what is left to do are moves, which need no room.
        self.mount_small_disk()
        old = {"f%d.bin" % i: text("f%d.bin" % i, "old", 150 * 1024) for i in range(6)}
        new = {"f%d.bin" % i: text("f%d.bin" % i, "new", 400 * 1024) for i in range(6)}
        self.fill_app(old)
        # The folder's adb.exe takes a second to stop the server: the moment
        # the other program fills the disk.
        shutil.copy(prog("fake_tool.exe"), os.path.join(self.app, "adb.exe"))
        write(os.path.join(self.records, "adb.sleep"), b"1000")
        make_zip(os.path.join(self.app, "update.zip"), [("updater.exe", b"new updater build")] + list(new.items()))
        # Room for every new file at once and the margin.
        self.shrink_disk(4 * 1024 * 1024)
        app = self.start_app()
        before = self.outside()

        proc = self.start_updater()
        app.wait(timeout=120)
        st = os.statvfs(self.app)
        write(os.path.join(self.app, "someone-else.bin"), b"x" * (st.f_bavail * st.f_frsize - 64 * 1024))
        full = os.statvfs(self.app)
        code = proc.wait(timeout=240)

        messages = log_messages(os.path.join(self.app, "updater.log"))
        self.assertEqual(code, 0, messages[-3:])
        self.assertLess(full.f_bavail * full.f_frsize, 128 * 1024, "the disk did not fill up")
        for name in old:
            self.assertEqual(read(os.path.join(self.app, name)), new[name], name)
        self.assertEqual(len([k for k in self.leftovers() if k.endswith(".pending")]), 1)  # the helper's now
        self.assertEqual([k for k in self.leftovers() if not k.endswith(".pending")], [])
        self.assertEqual(messages[-1], "更新完成")
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")
        self.assertEqual(self.outside(), before)

    # Several updaters, or one that is ended from outside.
    def test_two_updaters_on_one_folder(self):
        new = self.folder_with_per_user_files()
        self.start_app()
        first, second = self.start_updater(), self.start_updater()
        codes = sorted([first.wait(timeout=240), second.wait(timeout=240)])

        messages = log_messages(os.path.join(self.app, "updater.log"))
        self.assertEqual(codes, [0, 1], messages)
        self.assertEqual(messages.count("更新完成"), 1)
        self.assertEqual(messages.count("更新失败: 另一个更新器正在更新此文件夹"), 1)
        self.assert_updated(new)
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")
        print("two updaters: exit codes %s" % codes, file=sys.stderr)

    def test_the_helper_holds_the_folder_until_it_ends(self):
        # The stand-in for powershell.exe takes 8 seconds, as the real helper
        # waits for the updater to end and then replaces it: an updater
        # started meanwhile (by the new application, say) must not take the
        # folder, nor remove the staged updater as one an ended run left.
        new = self.folder_with_per_user_files()
        write(os.path.join(self.records, "powershell.sleep"), b"8000")
        self.assertEqual(self.run_updater(), 0)
        second = self.run_updater()

        messages = log_messages(os.path.join(self.app, "updater.log"))
        self.assertEqual(second, 1, messages[-3:])
        self.assertEqual(messages[-1], "更新失败: 另一个更新器正在更新此文件夹")
        self.assert_updated(new)
        # Once the helper has ended, the folder is free again, and the staged
        # file it left (the stand-in moves nothing) goes as left behind.
        self.assertTrue(harness.poll(lambda: not helper_running(), 60), "the helper did not end")
        self.assertEqual(self.run_updater(), 0)
        self.assert_updated(new)

    def test_killed_at_any_moment_then_repaired(self):
        log = os.path.join(self.app, "updater.log")

        def staging():
            rooms = [n for n in os.listdir(self.app) if n.startswith(".palomir-update-")]
            return any(waiting_files(os.path.join(self.app, r)) > 0 for r in rooms)

        def logged(word):
            return lambda: any(word in m for m in harness.log_messages_so_far(log))

        def after(seconds):
            since = []  # the first look, right after the start

            def reached():
                if not since:
                    since.append(time.monotonic())
                return time.monotonic() - since[0] >= seconds
            return reached

        moments = [("staging", staging), ("the application stopped", logged("processes_killed")),
                   ("after 0.5 s", after(0.5)), ("after 2 s", after(2.0)), ("after 3.5 s", after(3.5))]
        phases = []
        for what, reached in moments:
            with self.subTest(what):
                shutil.rmtree(self.app, ignore_errors=True)
                new = self.folder_with_per_user_files()
                with open(self.app_log, "w"):
                    pass
                self.start_app()
                proc = self.start_updater()
                try:
                    self.assertTrue(harness.poll(lambda: reached() or proc.poll() is not None, 120,
                                                 interval=0.005))
                finally:
                    # Even when the wait failed: a run left going would hold
                    # the folder through the next moments.
                    harness.kill_group(proc)
                phases.append((what, "after the stop" if logged("processes_killed")() else "while staging"))
                harness.end_dummy_apps(self.app_log, self.env)
                # A run killed late may have started its helper, which holds
                # the folder until it ends.
                self.assertTrue(harness.poll(lambda: not helper_running(), 60), "the helper did not end")

                code = self.run_updater()
                messages = log_messages(log)
                self.assertEqual(code, 0, messages[-3:])
                self.assert_updated(new)
        print("killed: %s" % phases, file=sys.stderr)


if __name__ == "__main__":
    harness.main()
