"""Figures of the Windows programs under Wine, for bench/run.sh.

Prints three lines of numbers:
  pmguard  <best wall seconds of "pmguard.exe -h" over ROUNDS>
  updater  <best seconds from starting updater.exe to its window being
           mapped on an Xvfb display, over ROUNDS>
  probe    <median> <slowest> milliseconds of the guard's port probe against
           a loopback port where nothing listens (probe_bench.exe, 20 probes)

Usage: exe_startup.py BIN_DIR ROUNDS PROBE_BENCH_EXE   (PM_WINEPREFIX picks the prefix)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402


def pmguard_help(bin_dir, display):
    # Waits for the process, not for its output pipes, which Wine's own
    # helper processes may inherit and hold.
    start = time.monotonic()
    proc = harness.start_exe(os.path.join(bin_dir, "pmguard.exe"), ["-h"], display=display,
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    code = proc.wait(timeout=120)
    took = time.monotonic() - start
    if code != 0:
        raise RuntimeError("pmguard.exe -h exited with %d" % code)
    return took


def window_mapped(display):
    """Whether a mapped top-level window of updater.exe is on the display."""
    out = subprocess.run(["xwininfo", "-root", "-children", "-display", display], stdout=subprocess.PIPE,
                         stderr=subprocess.DEVNULL, timeout=10).stdout.decode("utf-8", "replace")
    for line in out.splitlines():
        if '"updater.exe"' in line:
            wid = line.split()[0]
            info = subprocess.run(["xwininfo", "-id", wid, "-display", display], stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL, timeout=10).stdout.decode("utf-8", "replace")
            if "IsViewable" in info:
                return True
    return False


def updater_window(bin_dir, display):
    app = tempfile.mkdtemp(prefix="pm-bench-app-")
    try:
        shutil.copy(os.path.join(bin_dir, "updater.exe"), os.path.join(app, "updater.exe"))
        start = time.monotonic()
        # No update.zip: the window comes up, the update fails and the
        # failure stays on screen; the process is ended once it is seen.
        proc = harness.start_exe(os.path.join(app, "updater.exe"), [harness.to_win_path(app), "absent.exe"],
                                 cwd=app, display=display, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        try:
            deadline = start + 60
            while time.monotonic() < deadline:
                if window_mapped(display):
                    return time.monotonic() - start
                time.sleep(0.01)
            raise RuntimeError("no updater window within 60 s")
        finally:
            harness.kill_group(proc)
    finally:
        shutil.rmtree(app, True)


def refused_probe(probe_exe):
    done = harness.run_exe(probe_exe, ["20"], timeout=120)
    if done.returncode != 0:
        raise RuntimeError("probe_bench.exe exited with %d: %s"
                           % (done.returncode, done.stderr.decode("utf-8", "replace")))
    return done.stdout.decode().strip()


def main():
    bin_dir, rounds, probe_exe = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    harness.ensure_prefix()
    # One display for every run; each figure is the best of the rounds after
    # a warm-up run (Wine's services up, the files in the page cache).
    with harness.Xvfb() as display:
        pmguard_help(bin_dir, display)
        print("pmguard %.3f" % min(pmguard_help(bin_dir, display) for _ in range(rounds)))
        updater_window(bin_dir, display)
        print("updater %.3f" % min(updater_window(bin_dir, display) for _ in range(rounds)))
    print("probe " + refused_probe(probe_exe))
    harness.kill_wineserver()

if __name__ == "__main__":
    main()
