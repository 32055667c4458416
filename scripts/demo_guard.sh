#!/bin/sh
# Demonstration of the guard under Wine: a simulated desktop application
# listens on 127.0.0.1:6887, two simulated adb servers list a cloud phone, a
# LAN device and a USB device. pmguard.exe runs in console mode; when the
# application closes it disconnects the cloud phone only, three times, and
# ends. Needs the Windows build (pmguard.exe and the fake Windows tools).
#
#   scripts/demo_guard.sh [build-dir]      (default: build/windows)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=${1:-${BUILD_DIR:-$root/build/windows}}
case $build in /*) ;; *) build=$root/$build ;; esac
if [ ! -f "$build/bin/pmguard.exe" ] || [ ! -f "$build/testprogs/fakebin/tasklist.exe" ]; then
  echo "demo_guard: build the Windows programs first (cmake --preset windows && cmake --build build/windows)" >&2
  exit 1
fi
export PM_BIN_DIR="$build/bin" PM_TESTPROGS_DIR="$build/testprogs"
exec python3 - "$root" "$build" <<'PY'
import os, shutil, sys, tempfile, time
root, build = sys.argv[1], sys.argv[2]
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import harness
from test_guard_fakes import AppPort, FakeAdbServer, FakeTools

harness.ensure_prefix()
tmp = tempfile.mkdtemp(prefix="pmguard-demo-")
try:
    exe = os.path.join(tmp, "pmguard.exe")
    shutil.copy(os.path.join(build, "bin", "pmguard.exe"), exe)
    tools = FakeTools(os.path.join(tmp, "tools"))
    cloud, lan, usb = "47.100.1.2:5555", "192.168.1.20:5555", "R58M123ABC"
    main_server = FakeAdbServer([(cloud, "device"), (lan, "device"), (usb, "device")])
    second_server = FakeAdbServer([(usb, "device")])
    tools.list_adb_servers([main_server, second_server])
    print("== simulated adb servers on 127.0.0.1:%d (lists %s, %s, %s) and 127.0.0.1:%d (lists %s)"
          % (main_server.port, cloud, lan, usb, second_server.port, usb))
    app = AppPort()
    print("== simulated application listening on 127.0.0.1:6887")
    print("== pmguard.exe -console")
    import subprocess
    proc = harness.start_exe(exe, ["-console"], path_dirs=[os.path.join(build, "testprogs", "fakebin")], stderr=subprocess.DEVNULL,
                             env={"FAKE_TOOLS_DIR": harness.to_win_path(tools.dir)}, cwd=tmp)
    for raw in proc.stdout:
        line = raw.decode("utf-8").rstrip("\n")
        print("   " + line)
        if line.endswith("程序已启动，按 Ctrl+C 退出..."):
            deadline = time.monotonic() + 30
            while app.connections < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
            app.close()
            print("== the application closes (127.0.0.1:6887 no longer accepts)")
    code = proc.wait(timeout=120)
    print("== pmguard.exe exit code %d" % code)
    for name, server in (("first", main_server), ("second", second_server)):
        print("== disconnect requests received by the %s adb server (port %d):" % (name, server.port))
        for request in server.disconnects():
            print("     " + request)
    print("== still listed by the first server: " + ", ".join(s for s, _ in main_server.devices))
    sys.exit(code)
finally:
    shutil.rmtree(tmp, ignore_errors=True)
PY
