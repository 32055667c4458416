"""The updater's window and run sequence under Wine: the real Win32 window
checked against its layout under Xvfb, the window seen on the display with
the title of the user's language, the run without a display (no window, so
no update), and the log appended to across runs."""

import os
import re
import subprocess
import sys
import time
import unittest

import harness
from harness import FakeTools, lines_of, log_messages, prog


def updater_exe():
    return os.path.join(harness.BIN_DIR, "updater.exe")


def top_level_window_names(display):
    """The names of the windows on the X display, as a window manager sees
    them."""
    done = subprocess.run(["xwininfo", "-root", "-tree", "-display", display],
                          stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, timeout=30)
    return re.findall(r'^\s+0x[0-9a-f]+ "([^"]*)"', done.stdout.decode("utf-8", "replace"), re.M)


class UpdaterWindow(unittest.TestCase):
    def setUp(self):
        harness.ensure_prefix()
        self.tmp = harness.scratch_dir(self, "pm-updater-window-")
        self.app = os.path.join(self.tmp, "app folder")
        os.makedirs(self.app)
        # Stand-ins for taskkill: the updater stops "main.exe" and "adb.exe"
        # by name, which must not reach other tests' programs in the prefix.
        self.tools = FakeTools(os.path.join(self.tmp, "tools"))
        self.path_dirs = [prog("fakebin")]
        self.env = self.tools.env()

    def test_window_layout_and_messages(self):
        exe = os.path.join(os.environ["PM_BUILD_DIR"], "updater", "updater_window_test.exe")
        with harness.Xvfb() as display:
            done = harness.run_exe(exe, [], display=display, timeout=300)
        self.assertEqual(done.returncode, 0, done.stdout.decode("utf-8", "replace"))

    def test_without_a_display_nothing_is_updated(self):
        with open(os.path.join(self.app, "updater.log"), "wb") as f:
            f.write(b"[2020-01-01 00:00:00] earlier run\n")
        done = harness.run_exe(updater_exe(), ["--update", harness.to_win_path(self.app)],
                               path_dirs=self.path_dirs, env=dict(self.env, LC_ALL="en_US.UTF-8"),
                               timeout=120)
        self.assertEqual(done.returncode, 1)
        self.assertEqual(done.stdout.decode("utf-8"), "创建窗口失败: 创建窗口失败\n")
        self.assertEqual(log_messages(os.path.join(self.app, "updater.log")), [
            "earlier run",
            "=== updater 启动 ===",
            "工作目录: " + harness.to_win_path(self.app),
            "系统语言: en-US",
            "创建窗口失败: 创建窗口失败",
        ])
        # No process was asked to stop.
        self.assertEqual(self.tools.calls(), "")

    def start_until_window(self, lc_all, title, display, log):
        """Starts the updater and waits until its window is on the display.
        Returns the running process, or fails with what the updater did.

        Rarely, under Wine, the program ends with exit code 1 before it has
        written anything (seen in one CI run; not reproduced in 250 starts
        here). When the updater left no trace at all, not even the first
        line of its log, it is started once more and what Wine printed is
        shown; every run of the updater that wrote something is judged as
        it is."""
        for attempt in (1, 2):
            if os.path.exists(log):
                os.remove(log)
            proc = harness.start_exe(updater_exe(), ["--update", harness.to_win_path(self.app)],
                                     path_dirs=self.path_dirs,
                                     env=dict(self.env, LC_ALL=lc_all), display=display)
            seen = []
            deadline = time.monotonic() + 120
            try:
                while proc.poll() is None and time.monotonic() < deadline:
                    seen = top_level_window_names(display)
                    if title in seen:
                        return proc
                    time.sleep(0.2)
                out, err = proc.communicate(timeout=120)
            finally:
                if proc.returncode is None and title not in seen:
                    harness.kill_group(proc)
            left_no_trace = proc.returncode == 1 and not out and not os.path.exists(log)
            if attempt == 1 and left_no_trace:
                print("\n  Wine ended the updater before it ran (%s): %r; starting it again"
                      % (lc_all, err.decode("utf-8", "replace")[-2000:]), file=sys.stderr)
                continue
            self.fail("no window %r; exit code %s, output %r, errors %r, windows %r, log %r" % (
                title, proc.returncode, out, err[-2000:], seen, lines_of(log)))

    def test_window_shows_in_the_users_language_until_the_failure_pause_ends(self):
        for lc_all, lang, title in [("ja_JP.UTF-8", "ja-JP", "アップデート"),
                                    ("de_DE.UTF-8", "zh-CN", "更新")]:
            with self.subTest(lc_all=lc_all), harness.Xvfb() as display:
                log = os.path.join(self.app, "updater.log")
                proc = self.start_until_window(lc_all, title, display, log)
                try:
                    out, _ = proc.communicate(timeout=120)
                finally:
                    harness.kill_group(proc)
                # No update.zip: the failure stays on screen, then exit code 1.
                self.assertEqual(proc.returncode, 1, out)
                got = log_messages(log)
                self.assertEqual(got[:3], ["=== updater 启动 ===",
                                           "工作目录: " + harness.to_win_path(self.app),
                                           "系统语言: " + lang])
                self.assertTrue(got[-1].startswith("更新失败: update.zip 不存在: "), got[-1])


if __name__ == "__main__":
    harness.main()
