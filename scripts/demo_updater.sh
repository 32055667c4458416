#!/bin/sh
# Demonstration of the updater under Wine: an application folder with a
# running dummy application (main.exe) and its own adb.exe receives a sample
# update.zip made by Info-ZIP zip. updater.exe ends the application and adb,
# writes the archive over the folder (a new main.exe, a Chinese file name, a
# subfolder), starts the new main.exe, stages the new updater.exe for its
# helper, and exits. The folder before and after and updater.log are shown;
# a screenshot of the window during the update goes to out/updater-demo.png.
# Wine has no powershell.exe, so a recording stand-in takes the helper.
#
#   scripts/demo_updater.sh [build-dir]      (default: build/windows)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build/windows}}
case $build in /*) ;; *) build=$root/$build ;; esac
if [ ! -f "$build/bin/updater.exe" ] || [ ! -f "$build/testprogs/powershellbin/powershell.exe" ]; then
  echo "demo_updater: build the Windows programs first (cmake --preset windows && cmake --build build/windows)" >&2
  exit 1
fi
export PM_BIN_DIR="$build/bin" PM_TESTPROGS_DIR="$build/testprogs"
exec python3 - "$root" "$build" <<'PY'
import os, shutil, subprocess, sys, tempfile, time
root, build = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import harness

def show_tree(folder):
    for base, dirs, files in sorted(os.walk(folder)):
        dirs.sort()
        for f in sorted(files):
            path = os.path.join(base, f)
            print("   %-34s %9d bytes" % (os.path.relpath(path, folder), os.path.getsize(path)))

def lines(path):
    return open(path, encoding="utf-8").read().splitlines() if os.path.exists(path) else []

harness.ensure_prefix()
tmp = tempfile.mkdtemp(prefix="updater-demo-")
testprogs = os.path.join(build, "testprogs")
try:
    app = os.path.join(tmp, "Palomir")
    os.makedirs(app)
    shutil.copy(os.path.join(build, "bin", "updater.exe"), app)
    shutil.copy(os.path.join(testprogs, "dummy_app.exe"), os.path.join(app, "main.exe"))
    shutil.copy(os.path.join(testprogs, "dummy_adb.exe"), os.path.join(app, "adb.exe"))

    # The sample update: a new main.exe (the dummy application with a version
    # tail), a text file with a Chinese name, a subfolder, a new updater.exe
    # and a run.bat that the updater leaves out.
    src = os.path.join(tmp, "update-src")
    os.makedirs(os.path.join(src, "plugins"))
    with open(os.path.join(testprogs, "dummy_app.exe"), "rb") as f:
        main = f.read() + b"\0version 2.0"
    for name, data in [("main.exe", main), ("更新说明.txt", "版本 2.0\r\n".encode("utf-8")),
                       ("plugins/readme.txt", b"plugins of version 2.0\r\n"),
                       ("updater.exe", b"stand-in for the next updater build"), ("run.bat", b"@echo off\r\n")]:
        with open(os.path.join(src, name), "wb") as f:
            f.write(data)
    subprocess.run(["zip", "-q", "-r", os.path.join(app, "update.zip"), "."], cwd=src, check=True)

    records = os.path.join(tmp, "records")
    os.makedirs(records)
    env = {"DUMMY_APP_LOG": harness.to_win_path(os.path.join(records, "app_started.txt")),
           "DUMMY_ADB_LOG": harness.to_win_path(os.path.join(records, "adb_calls.txt")),
           "FAKE_POWERSHELL_LOG": harness.to_win_path(os.path.join(records, "powershell_calls.txt"))}
    print("== the application folder before the update")
    show_tree(app)
    with harness.Xvfb() as display:
        old = harness.start_exe(os.path.join(app, "main.exe"), env=env, cwd=app, display=display)
        deadline = time.monotonic() + 60
        while not lines(os.path.join(records, "app_started.txt")) and time.monotonic() < deadline:
            time.sleep(0.1)
        print("== main.exe is running (pid %s)" % lines(os.path.join(records, "app_started.txt"))[0].split("\t")[0])
        print("== updater.exe --update %s main.exe" % harness.to_win_path(app))
        with open(os.path.join(records, "updater.out"), "wb") as out:
            proc = harness.start_exe(os.path.join(app, "updater.exe"), ["--update", harness.to_win_path(app), "main.exe"],
                                     path_dirs=[os.path.join(testprogs, "powershellbin")], env=env, cwd=tmp,
                                     display=display, stdout=out, stderr=subprocess.STDOUT)
            time.sleep(3)
            os.makedirs(os.path.join(root, "out"), exist_ok=True)
            harness.screenshot(display, os.path.join(root, "out", "updater-demo.png"))
            code = proc.wait(timeout=240)
        old.wait(timeout=60)
        print("== updater.exe exited with %d; the old main.exe was ended by taskkill" % code)
        deadline = time.monotonic() + 60
        while len(lines(os.path.join(records, "app_started.txt"))) < 2 and time.monotonic() < deadline:
            time.sleep(0.1)
        started = lines(os.path.join(records, "app_started.txt"))
        if len(started) == 2:
            print("== the new main.exe is running (pid %s, folder %s)" % tuple(started[1].split("\t")[:2]))
        print("== adb.exe was called with: %s" % ", ".join(lines(os.path.join(records, "adb_calls.txt"))))
        print("== the application folder after the update")
        show_tree(app)
        print("== updater.log")
        for line in lines(os.path.join(app, "updater.log")):
            print("   " + line)
        helper = lines(os.path.join(records, "powershell_calls.txt"))
        if helper:
            print("== powershell.exe (stand-in) was started with: %s" % " ".join(helper[0].split("\t")[1:6]) + " <script>")
        for line in started:
            harness.run_exe("taskkill.exe", ["/PID", line.split("\t")[0], "/F"], env=env, timeout=60)
    print("== screenshot of the window during the update: out/updater-demo.png")
finally:
    shutil.rmtree(tmp, ignore_errors=True)
PY
