"""Whole runs of updater.exe under Wine, for bench/run.sh: the benchmark
archive over a folder that holds its files' old version, from the start to
the end of the process (the application and adb stopped, the check, the
extraction, the new application started, the pauses of the procedure),
without and with the model of an on-access scanner (testing/slow_close.c,
preloaded into Wine: a delay in every close of a file written into the
folder). The rounds take turns; prints

  plain   <best seconds>
  scanned <best seconds> <closes held, the most in one round> <most at once>

Usage: updater_run.py BIN_DIR DUMMY_APP_EXE ARCHIVE BASE_FOLDER PRELOAD_LIB CLOSE_MS ROUNDS
(PM_WINEPREFIX picks the prefix)"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402


def one_run(bin_dir, dummy_app, archive, base, work, display, preload=None):
    """Seconds of one whole run over a fresh copy of `base`; with `preload`
    (library, delay, stats file) under the scanner model."""
    app = os.path.join(work, "app")
    shutil.rmtree(app, ignore_errors=True)
    subprocess.run(["cp", "-a", base, app], check=True)
    shutil.copy(os.path.join(bin_dir, "updater.exe"), os.path.join(app, "updater.exe"))
    shutil.copy(dummy_app, os.path.join(app, "main.exe"))
    shutil.copy(archive, os.path.join(app, "update.zip"))
    subprocess.run(["sync"], check=True)
    started = os.path.join(work, "started.txt")
    env = {"DUMMY_APP_LOG": harness.to_win_path(started)}
    if preload:
        lib, ms, stats = preload
        env.update(LD_PRELOAD=lib, PM_SLOW_CLOSE_DIR=app, PM_SLOW_CLOSE_MS=str(ms), PM_SLOW_CLOSE_STATS=stats)
    start = time.monotonic()
    proc = harness.start_exe(os.path.join(app, "updater.exe"), ["--update", harness.to_win_path(app), "main.exe"],
                             env=env, cwd=work, display=display, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
    code = proc.wait(timeout=600)
    took = time.monotonic() - start
    harness.end_dummy_apps(started, env)
    if os.path.exists(started):
        os.remove(started)
    if code != 0:
        log = harness.read(os.path.join(app, "updater.log"), b"").decode("utf-8", "replace")
        raise RuntimeError("updater.exe exited with %d: %s" % (code, log[-2000:]))
    return took


def main():
    bin_dir, dummy_app, archive, base, lib, ms, rounds = sys.argv[1:8]
    harness.ensure_prefix()
    work = tempfile.mkdtemp(prefix="pm-bench-updater-")
    plain, scanned, held, most = [], [], 0, 0
    try:
        # Wine's server started without the model (the library leaves it
        # alone anyway), one display for every run.
        subprocess.run(["wineserver", "-p"], env=harness.wine_env(), check=False)
        with harness.Xvfb() as display:
            for _ in range(int(rounds)):
                plain.append(one_run(bin_dir, dummy_app, archive, base, work, display))
                stats = os.path.join(work, "stats.txt")
                if os.path.exists(stats):
                    os.remove(stats)
                scanned.append(one_run(bin_dir, dummy_app, archive, base, work, display, (lib, ms, stats)))
                counts = [int(line.split()[1]) for line in harness.lines_of(stats)]
                if not counts:
                    raise RuntimeError("the scanner model held no close: it never reached the updater")
                held, most = max(held, len(counts)), max(most, max(counts))
    finally:
        harness.kill_wineserver()
        shutil.rmtree(work, True)
    print("plain %.2f" % min(plain))
    print("scanned %.2f %d %d" % (min(scanned), held, most))


if __name__ == "__main__":
    main()
