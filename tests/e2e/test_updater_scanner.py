"""The real updater.exe under Wine with the model of an on-access scanner
(testing/slow_close.c, preloaded into Wine: every close of a file written
into the application folder takes 5 ms, as a scanner holds CloseHandle of a
new file): the same update twice into the same folder, once without the
model and once with it, must leave the same folder and the same log, and
the model must have held the closes of many files at the same time.

And with a scanner that opens each new file for a moment after it was
written (hold_new_files.exe: every file named in a change notification of
the folder held without delete sharing for 30 ms, one after another, so
that it still holds staged files when the moves come): every file placed,
none skipped as in use, the same folder and log.

What the models leave out: a scanner's own processor time, and its
choice of files and timing."""

import os
import re
import shutil
import subprocess
import sys
import unittest

import harness
from harness import FakeTools, lines_of, log_messages, make_zip, prog, read, tree, write

FILES = 300


def normalised(messages):
    """The log without what differs between two runs: process ids."""
    out = []
    for m in messages:
        m = re.sub(r"updater\.exe\.\d+\.pending", "updater.exe.<pid>.pending", m)
        out.append(re.sub(r"helperPID=\d+", "helperPID=<pid>", m))
    return out


class UpdaterUnderScanner(unittest.TestCase):
    def setUp(self):
        harness.ensure_prefix()
        self.tmp = harness.scratch_dir(self, "pm-scanner-")
        self.app = os.path.join(self.tmp, "app")
        self.app_win = harness.to_win_path(self.app)
        self.records = os.path.join(self.tmp, "records")
        self.app_log = os.path.join(self.records, "app_started.txt")
        self.env = dict(FakeTools(self.records).env(), DUMMY_APP_LOG=harness.to_win_path(self.app_log))
        self.display = harness.Xvfb.for_test(self)
        self.addCleanup(harness.end_dummy_apps, self.app_log, self.env)
        self.archive = os.path.join(self.tmp, "update.zip")
        items = [("updater.exe", b"new updater build"), ("main.exe", read(prog("dummy_app.exe")) + b"\0new")]
        items += [("data/part%d/file%03d.bin" % (i % 7, i), (b"%d new " % i) * (50 + 13 * i)) for i in range(FILES)]
        make_zip(self.archive, items)

    def fresh_folder(self):
        """The application folder before the update, the same every time."""
        shutil.rmtree(self.app, ignore_errors=True)
        os.makedirs(self.app)
        shutil.copy(os.path.join(harness.BIN_DIR, "updater.exe"), os.path.join(self.app, "updater.exe"))
        shutil.copy(prog("dummy_app.exe"), os.path.join(self.app, "main.exe"))
        for i in range(0, FILES, 2):
            write(os.path.join(self.app, "data", "part%d" % (i % 7), "file%03d.bin" % i), b"old %d" % i)
        shutil.copy(self.archive, os.path.join(self.app, "update.zip"))

    def update(self, scanner_stats=None, holds=None):
        """One update of a fresh folder: the folder and the log after it.
        With `holds` (a file for its counts), hold_new_files.exe watches the
        folder during the update."""
        self.fresh_folder()
        if holds:
            holder = harness.start_exe(prog("hold_new_files.exe"), [self.app_win, "30"],
                                       env=dict(self.env, HOLD_NEW_FILES_LOG=harness.to_win_path(holds)),
                                       cwd=self.records, display=self.display, stdout=subprocess.DEVNULL,
                                       stderr=subprocess.DEVNULL)
            self.addCleanup(harness.kill_group, holder)
            harness.wait_for(lambda: os.path.exists(holds), "hold_new_files.exe to watch the folder")
        env = dict(self.env)
        if scanner_stats:
            env.update(LD_PRELOAD=os.environ["PM_SLOW_CLOSE_LIB"], PM_SLOW_CLOSE_DIR=self.app,
                       PM_SLOW_CLOSE_MS="5", PM_SLOW_CLOSE_STATS=scanner_stats)
        proc = harness.start_exe(os.path.join(self.app, "updater.exe"), ["--update", self.app_win, "main.exe"],
                                 path_dirs=[prog("powershellbin")], env=env, cwd=self.records,
                                 display=self.display, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            code = proc.wait(timeout=240)
        except subprocess.TimeoutExpired:
            harness.kill_group(proc)
            raise
        messages = log_messages(os.path.join(self.app, "updater.log"))
        self.assertEqual(code, 0, messages[-3:])
        harness.end_dummy_apps(self.app_log, self.env)  # the new application, started by the update
        if holds:
            harness.kill_group(holder)
        folder = tree(self.app, skip={"updater.log"})
        staged = [k for k in folder if re.fullmatch(r"updater\.exe\.\d+\.pending", k)]
        self.assertEqual(len(staged), 1, sorted(folder))
        folder["updater.exe.<pid>.pending"] = folder.pop(staged[0])
        return folder, normalised(messages)

    def test_the_same_folder_and_log_under_the_scanner(self):
        plain_folder, plain_log = self.update()
        stats = os.path.join(self.records, "scanner-stats.txt")
        scanned_folder, scanned_log = self.update(scanner_stats=stats)

        held = [int(line.split()[1]) for line in lines_of(stats)]
        # Every file the update wrote into the folder: the archive's files,
        # the staged updater and the new application.
        self.assertGreaterEqual(len(held), FILES + 2, "the model did not reach the updater's closes")
        self.assertGreaterEqual(max(held), 4, "the closes did not overlap")
        self.assertEqual(scanned_folder, plain_folder)
        self.assertEqual(scanned_log, plain_log)
        print("under the scanner model: %d closes held, at most %d at once" % (len(held), max(held)),
              file=sys.stderr)

    def test_every_file_placed_while_a_scanner_holds_new_files(self):
        plain_folder, plain_log = self.update()
        holds = os.path.join(self.records, "holds.txt")
        held_folder, held_log = self.update(holds=holds)

        counts = read(holds).decode().split()
        self.assertEqual(counts[0], "held", counts)
        self.assertGreater(int(counts[1]), 0, "the model held no file: it never saw the updater's")
        self.assertEqual([m for m in held_log if "extract_skipped_locked" in m], [])
        self.assertEqual(held_folder, plain_folder)
        self.assertEqual(held_log, plain_log)
        print("under the holding model: %s" % " ".join(counts), file=sys.stderr)


if __name__ == "__main__":
    harness.main()
