"""How long the user is without the application while updater.exe updates
it, under Wine, for bench/run.sh: the stand-in application (dummy_app.exe
as main.exe) runs from a folder that holds the archive's files in their old
version; the time from the moment its process is gone to the moment the new
one has started (it records its start), both polled every 2 ms.

Updates: one small file, and the benchmark archive; the latter also under
the model of an on-access scanner (testing/slow_close.c preloaded into the
updater: a delay in every close of a file written into the folder), and
with the model of a scanner that opens each new file for a moment after it
was written (hold_new_files.exe: each file named in a change notification
of the folder held without delete sharing for 30 ms, one after another).
Beside them, the floor: bare replacing moves of as many files of the same
average size (move_bench.exe).
Rounds take turns; prints the best downtime of each, with the whole run of
that round (from the updater's start to its end):

  one <s>
  one-scanned <s>
  many <s> <whole run s> <files skipped as in use>
  many-scanned <s> <whole run s> <closes held> <most at once>
  many-holding <s> <whole run s> <files held> <files skipped as in use>
  moves <s>
  writing <placing s> <staging s> <look s>

the last the writing alone (extract_bench.exe, without the window) over the
same folder, the look at the waiting files before the moves apart.

Usage: updater_downtime.py BIN_DIR TESTPROGS_DIR MOVE_BENCH EXTRACT_BENCH ARCHIVE BASE_FOLDER PRELOAD_LIB
                           CLOSE_MS ROUNDS
(PM_WINEPREFIX picks the prefix)"""

import os
import shutil
import subprocess
import sys
import tempfile
import time
import zipfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "e2e"))
import harness  # noqa: E402

HOLD_MS = 30


def lines(path):
    try:
        with open(path, "rb") as f:
            return f.read().count(b"\n")
    except FileNotFoundError:
        return 0


def one_run(bin_dir, testprogs, archive, base, work, display, preload=None, holding=False):
    """(downtime in seconds, whole run in seconds, files skipped, the holding
    model's counts) of one update over a fresh copy of `base` (a folder, or
    None for an empty one)."""
    app = os.path.join(work, "app")
    shutil.rmtree(app, ignore_errors=True)
    if base:
        subprocess.run(["cp", "-a", base, app], check=True)
    else:
        os.makedirs(app)
    shutil.copy(os.path.join(bin_dir, "updater.exe"), os.path.join(app, "updater.exe"))
    shutil.copy(os.path.join(testprogs, "dummy_app.exe"), os.path.join(app, "main.exe"))
    shutil.copy(archive, os.path.join(app, "update.zip"))
    subprocess.run(["sync"], check=True)
    started = os.path.join(work, "started.txt")
    held_log = os.path.join(work, "held.txt")
    for path in (started, held_log):
        if os.path.exists(path):
            os.remove(path)
    env = {"DUMMY_APP_LOG": harness.to_win_path(started), "HOLD_NEW_FILES_LOG": harness.to_win_path(held_log)}
    procs = []
    try:
        application = harness.start_exe(os.path.join(app, "main.exe"), env=env, cwd=app, display=display,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        procs.append(application)
        harness.wait_for(lambda: lines(started) == 1, "the application to start")
        if holding:
            holder = harness.start_exe(os.path.join(testprogs, "hold_new_files.exe"),
                                       [harness.to_win_path(app), str(HOLD_MS)], env=env, cwd=work,
                                       display=display, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            procs.append(holder)
            harness.wait_for(lambda: os.path.exists(held_log), "hold_new_files.exe to watch")
        updater_env = dict(env)
        if preload:
            lib, ms, stats = preload
            updater_env.update(LD_PRELOAD=lib, PM_SLOW_CLOSE_DIR=app, PM_SLOW_CLOSE_MS=str(ms),
                               PM_SLOW_CLOSE_STATS=stats)
        updater = harness.start_exe(os.path.join(app, "updater.exe"), ["--update", harness.to_win_path(app), "main.exe"],
                                    env=updater_env, cwd=work, display=display, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
        procs.append(updater)
        started_at = time.monotonic()
        gone = new = None
        deadline = time.monotonic() + 600
        while new is None and time.monotonic() < deadline:
            now = time.monotonic()
            if gone is None and application.poll() is not None:
                gone = now
            if lines(started) >= 2:
                new = now
                break
            if updater.poll() is not None and lines(started) < 2:
                break
            time.sleep(0.002)
        code = updater.wait(timeout=600)
        whole = time.monotonic() - started_at
        log = harness.read(os.path.join(app, "updater.log"), b"").decode("utf-8", "replace")
        if code != 0 or gone is None or new is None:
            raise RuntimeError("updater.exe exited with %d (application gone: %s, new one: %s): %s"
                               % (code, gone, new, log[-2000:]))
        held = harness.read(held_log, b"").decode().split() if holding else []
        return new - gone, whole, log.count("extract_skipped_locked"), held
    finally:
        harness.end_dummy_apps(started, env)
        for proc in procs:
            harness.kill_group(proc)


def main():
    # The programs run in a folder of their own: every path made absolute.
    bin_dir, testprogs, move_bench, extract_bench, archive, base, lib = (os.path.abspath(a) for a in sys.argv[1:8])
    ms, rounds = sys.argv[8:10]
    harness.ensure_prefix()
    work = tempfile.mkdtemp(prefix="pm-bench-downtime-")
    one_file = os.path.join(work, "one.zip")
    with zipfile.ZipFile(one_file, "w", zipfile.ZIP_DEFLATED) as zf:
        zf.writestr("readme.txt", "the one file of this update\n")
    best = {}

    def note(name, value, *facts):
        if name not in best or value < best[name][0]:
            best[name] = (value,) + facts
    try:
        subprocess.run(["wineserver", "-p"], env=harness.wine_env(), check=False)
        with harness.Xvfb() as display:
            for _ in range(int(rounds)):
                stats = os.path.join(work, "stats.txt")
                took, _, _, _ = one_run(bin_dir, testprogs, one_file, None, work, display)
                note("one", took)
                took, _, _, _ = one_run(bin_dir, testprogs, one_file, None, work, display, (lib, ms, stats))
                note("one-scanned", took)
                took, whole, skipped, _ = one_run(bin_dir, testprogs, archive, base, work, display)
                note("many", took, "%.2f" % whole, skipped)
                if os.path.exists(stats):
                    os.remove(stats)
                took, whole, _, _ = one_run(bin_dir, testprogs, archive, base, work, display, (lib, ms, stats))
                counts = [int(line.split()[1]) for line in harness.lines_of(stats)]
                if not counts:
                    raise RuntimeError("the scanner model held no close: it never reached the updater")
                note("many-scanned", took, "%.2f" % whole, len(counts), max(counts))
                took, whole, skipped, held = one_run(bin_dir, testprogs, archive, base, work, display, holding=True)
                if len(held) < 2 or int(held[1]) == 0:
                    raise RuntimeError("the holding model held no file: %s" % held)
                note("many-holding", took, "%.2f" % whole, int(held[1]), skipped)
                moves = os.path.join(work, "moves")
                shutil.rmtree(moves, ignore_errors=True)
                os.makedirs(moves)
                # As many files of the same average size: a replaced file's
                # blocks are freed at the move, which is most of its cost.
                sizes = [os.path.getsize(os.path.join(d, n)) for d, _, names in os.walk(base) for n in names]
                done = harness.run_exe(move_bench, [harness.to_win_path(moves), str(len(sizes)), "16",
                                                    str(sum(sizes) // len(sizes))], timeout=600)
                if done.returncode != 0:
                    raise RuntimeError("move_bench.exe failed: %s" % done.stderr.decode("utf-8", "replace"))
                note("moves", float(done.stdout.decode().strip()))
                folder = os.path.join(work, "app")
                shutil.rmtree(folder, ignore_errors=True)
                subprocess.run(["cp", "-a", base, folder], check=True)
                subprocess.run(["sync"], check=True)
                done = harness.run_exe(extract_bench, [harness.to_win_path(archive), harness.to_win_path(folder)],
                                       timeout=600)
                parts = done.stdout.decode().split()
                if done.returncode != 0 or len(parts) != 6:
                    raise RuntimeError("extract_bench.exe failed: %s" % done.stderr.decode("utf-8", "replace"))
                note("writing", float(parts[5]), parts[1], parts[3])
    finally:
        harness.kill_wineserver()
        shutil.rmtree(work, True)
    for name in ("one", "one-scanned", "many", "many-scanned", "many-holding", "moves", "writing"):
        print(" ".join([name, "%.3f" % best[name][0]] + [str(f) for f in best[name][1:]]))


if __name__ == "__main__":
    main()
