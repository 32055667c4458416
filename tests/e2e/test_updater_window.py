"""The updater's window and run sequence under Wine: the real Win32 window
checked against its layout under Xvfb, the window seen on the display with
the title of the user's language, the run without a display (no window, so
no update), and the log appended to across runs."""

import os
import re
import subprocess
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


# What Wine prints when it fails to start a program before the program's
# own code runs: its loader ("wine: could not load kernel32.dll", "wine:
# failed to start ..."), its server ("wineserver: ...") or the connection
# between them ("wine client error:...").
_WINE_START_FAILURE = re.compile(r"^(?:wine: .*|wineserver: .*|wine client error:.*)$", re.M)


def wine_start_failure(stderr):
    """Wine's own words about a failed start in `stderr`, or ""."""
    found = _WINE_START_FAILURE.findall(stderr.decode("utf-8", "replace"))
    return "; ".join(line.strip() for line in found)[-500:]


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
        # A GoogleTest program like those ctest runs under Wine; its cases
        # are counted one by one from its report, and a run that wrote none,
        # or one without a case, fails.
        exe = os.path.join(os.environ["PM_BUILD_DIR"], "updater", "updater_window_test.exe")
        report = os.path.join(self.tmp, "updater_window_test.xml")
        with harness.Xvfb() as display:
            done = harness.run_exe(exe, [], display=display, timeout=300,
                                   env={"GTEST_OUTPUT": "xml:" + harness.to_win_path(report)})
        output = done.stdout.decode("utf-8", "replace")
        self.assertTrue(os.path.exists(report), "no test report; exit code %d, output %s" % (done.returncode, output))
        cases = harness.record_gtest_cases(self, report)
        self.assertTrue(cases, "the report holds no test case: " + output)
        self.assertEqual([name for name, outcome in cases if outcome != "passed"], [], output)
        self.assertEqual(done.returncode, 0, output)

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

        Rarely, under Wine, the program ends before it has run at all (seen
        in one CI run; not reproduced in 250 starts here): then Wine itself
        says why on standard error. That one case, and only when the updater
        left no trace (no output, not even the first line of its log), is
        started once more, and the retry is recorded in the results; every
        other run of the updater is judged as it is."""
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
            wine_said = wine_start_failure(err)
            if attempt == 1 and wine_said and proc.returncode != 0 and not out and not os.path.exists(log):
                harness.record_retry(self, "Wine did not start the updater (%s, exit code %s): %s"
                                     % (lc_all, proc.returncode, wine_said))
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
