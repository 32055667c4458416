"""Demonstration of the updater under Wine: an application folder with a
running dummy application (main.exe) and its own adb.exe receives a sample
update.zip made by Info-ZIP zip. updater.exe ends the application and adb,
writes the archive over the folder (a new main.exe, a Chinese file name, a
subfolder), starts the new main.exe, stages the new updater.exe for its
helper, and exits. The folder before and after and updater.log are shown,
a screenshot of the window, taken once it shows progress, goes to
out/updater-demo.png (checked for the bar's colour), and the last line counts the checks of what it showed. Wine has no
powershell.exe, so a recording stand-in takes the helper.

    python3 scripts/demo_updater.py BUILD_DIR    (run by scripts/demo.sh)
"""

import glob
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from harness import FakeTools, lines_of, poll  # noqa: E402

HELPER_ARGS = ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass", "-EncodedCommand"]


def show_tree(folder):
    for base, dirs, files in sorted(os.walk(folder)):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(base, f)
            print("   %-34s %9d bytes" % (os.path.relpath(path, folder), os.path.getsize(path)))


# ImageMagick itself, not a stand-in of the same name earlier on PATH.
CONVERT = "/usr/bin/convert" if os.path.exists("/usr/bin/convert") else "convert"


def updater_window(display):
    """(width, height, x, y) of the updater's window on the display (Wine
    names its X windows' class after the program), or None."""
    done = subprocess.run(["xwininfo", "-root", "-tree", "-display", display], stdout=subprocess.PIPE,
                          stderr=subprocess.DEVNULL, timeout=30)
    for line in done.stdout.decode("utf-8", "replace").splitlines():
        m = re.search(r'\("updater\.exe" "[^"]*"\)\s+(\d+)x(\d+)\+-?\d+\+-?\d+\s+\+(-?\d+)\+(-?\d+)', line)
        if m and int(m.group(1)) > 100 and int(m.group(2)) > 50:
            return tuple(int(g) for g in m.groups())
    return None


def bar_and_dark_pixels(png):
    """How many pixels of the picture have the progress bar's fill colour,
    and what share of them is (nearly) black."""
    ppm = subprocess.run([CONVERT, png, "-strip", "ppm:-"], stdout=subprocess.PIPE, check=True,
                         timeout=60).stdout
    pixels = ppm.split(maxsplit=4)[4]
    bar = dark = 0
    for i in range(0, len(pixels) - 2, 3):
        r, g, b = pixels[i], pixels[i + 1], pixels[i + 2]
        if b > 200 and r < 100 and 100 < g < 200:
            bar += 1
        elif r < 40 and g < 40 and b < 40:
            dark += 1
    return bar, dark / max(1, len(pixels) // 3)


def shoot_window_with_progress(display, proc, screen, target, timeout=120):
    """Waits until the updater's window is on screen, uncovered, with its
    progress bar partly or wholly filled, and saves the window's area as
    `target`.
    Returns what the picture showed ("WxH window, N bar pixels"), or "" when
    the updater ended or `timeout` passed first."""
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline and proc.poll() is None:
        window = updater_window(display)
        if window:
            width, height, x, y = window
            harness.screenshot(display, screen)
            subprocess.run([CONVERT, screen, "-crop", "%dx%d+%d+%d" % window, "+repage", target + ".tmp.png"],
                           check=True, timeout=60)
            # The bar is 400 x 25 pixels: a tenth of it filled is progress.
            # The window must be seen whole: the console window of the
            # application the updater starts can come up over it, black.
            filled, dark = bar_and_dark_pixels(target + ".tmp.png")
            if filled >= 400 and dark < 0.03:
                os.replace(target + ".tmp.png", target)
                return "%dx%d window, %d bar pixels" % (width, height, filled)
        time.sleep(0.1)
    return ""


def main(build):
    checks = harness.Checks()
    tmp = tempfile.mkdtemp(prefix="updater-demo-")
    testprogs = os.path.join(build, "testprogs")
    try:
        app = os.path.join(tmp, "Palomir")
        os.makedirs(app)
        shutil.copy(os.path.join(build, "bin", "updater.exe"), app)
        shutil.copy(os.path.join(testprogs, "dummy_app.exe"), os.path.join(app, "main.exe"))
        shutil.copy(os.path.join(testprogs, "fake_tool.exe"), os.path.join(app, "adb.exe"))
        old_updater = harness.read(os.path.join(app, "updater.exe"))

        # The sample update: a new main.exe (the dummy application with a
        # version tail), a text file with a Chinese name, a subfolder, a new
        # updater.exe and a run.bat that the updater leaves out.
        src = os.path.join(tmp, "update-src")
        os.makedirs(os.path.join(src, "plugins"))
        files = {"main.exe": harness.read(os.path.join(testprogs, "dummy_app.exe")) + b"\0version 2.0",
                 "更新说明.txt": "版本 2.0\r\n".encode("utf-8"),
                 "plugins/readme.txt": b"plugins of version 2.0\r\n",
                 "updater.exe": b"stand-in for the next updater build",
                 "run.bat": b"@echo off\r\n"}
        for name, data in files.items():
            with open(os.path.join(src, name), "wb") as f:
                f.write(data)
        subprocess.run(["zip", "-q", "-r", os.path.join(app, "update.zip"), "."], cwd=src, check=True)

        # The folder's adb.exe and the stand-in for powershell.exe record
        # their calls in `records`.
        records = os.path.join(tmp, "records")
        tools = FakeTools(records)
        started = os.path.join(records, "app_started.txt")
        env = dict(tools.env(), DUMMY_APP_LOG=harness.to_win_path(started))
        print("== the application folder before the update")
        show_tree(app)
        with harness.Xvfb() as display:
            old = harness.start_exe(os.path.join(app, "main.exe"), env=env, cwd=app, display=display)
            if not poll(lambda: lines_of(started), 60):
                raise RuntimeError("the dummy application did not start")
            print("== main.exe is running (pid %s)" % lines_of(started)[0].split("\t")[0])
            print("== updater.exe --update %s main.exe" % harness.to_win_path(app))
            with open(os.path.join(records, "updater.out"), "wb") as out:
                proc = harness.start_exe(os.path.join(app, "updater.exe"),
                                         ["--update", harness.to_win_path(app), "main.exe"],
                                         path_dirs=[os.path.join(testprogs, "powershellbin")], env=env, cwd=tmp,
                                         display=display, stdout=out, stderr=subprocess.STDOUT)
                os.makedirs(os.path.join(ROOT, "out"), exist_ok=True)
                shot = shoot_window_with_progress(display, proc, os.path.join(tmp, "screen.png"),
                                                  os.path.join(ROOT, "out", "updater-demo.png"))
                try:
                    code = proc.wait(timeout=240)
                except subprocess.TimeoutExpired:
                    harness.kill_group(proc)
                    code = None
            old_ended = poll(lambda: old.poll() is not None, 60)
            print("== updater.exe exited with %s" % code)
            poll(lambda: len(lines_of(started)) >= 2, 60)
            runs = lines_of(started)
            if len(runs) >= 2:
                print("== the new main.exe is running (pid %s, folder %s)" % tuple(runs[1].split("\t")[:2]))
            adb_calls = [" ".join(args) for args in tools.calls_of("adb")]
            print("== adb.exe was called with: %s" % ", ".join(adb_calls))
            print("== the application folder after the update")
            show_tree(app)
            print("== updater.log")
            log = lines_of(os.path.join(app, "updater.log"))
            for line in log:
                print("   " + line)
            helper = tools.calls_of("powershell")
            if helper:
                print("== powershell.exe (stand-in) was started with: %s <script>"
                      % " ".join(helper[0][:5]))
            if shot:
                print("== screenshot of the window during the update (%s): out/updater-demo.png" % shot)

        checks.check(shot, "out/updater-demo.png shows the window with its progress bar filled", shot)
        checks.check(code == 0, "updater.exe exit code 0", "exit code %s" % code)
        checks.check(old_ended, "the running main.exe was ended")
        checks.check(any(c.startswith("kill-server") for c in adb_calls), "the folder's adb.exe was told kill-server",
                     adb_calls)
        for name in ("main.exe", "更新说明.txt", "plugins/readme.txt"):
            checks.check(harness.read(os.path.join(app, name), None) == files[name],
                         "%s holds the new content" % name)
        checks.check(not os.path.exists(os.path.join(app, "run.bat")), "run.bat was left out")
        staged = glob.glob(os.path.join(app, "updater.exe.*.pending"))
        checks.check(harness.read(os.path.join(app, "updater.exe"), None) == old_updater and len(staged) == 1
                     and harness.read(staged[0], None) == files["updater.exe"],
                     "the running updater.exe was left alone and the new one staged beside it", staged)
        checks.check(len(runs) == 2 and runs[1].split("\t")[1] == harness.to_win_path(app),
                     "the new main.exe was started in the application folder", runs)
        checks.check(any("[UpdateDiag] updater_self_update_scheduled" in l for l in log)
                     and bool(helper) and helper[0][:5] == HELPER_ARGS,
                     "the self-replacement helper was scheduled through powershell.exe", helper[:1])
    finally:
        # Ends the new main.exe and whatever else runs in the demonstration's
        # Wine prefix, also when a step above failed.
        harness.kill_wineserver()
        shutil.rmtree(tmp, ignore_errors=True)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
