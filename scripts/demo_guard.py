"""Demonstration of the guard under Wine: a simulated desktop application
listens on 127.0.0.1:6887, and two simulated adb servers list a cloud phone,
a LAN device and a USB device. pmguard.exe runs in console mode; when the
application closes it disconnects the cloud phone from both servers, leaves
the other devices attached, and ends after its third idle check. The checks
also make sure the application saw the guard's probes while it ran and that
nothing was disconnected before it closed. The last line counts the checks
of what it showed.

    python3 scripts/demo_guard.py BUILD_DIR    (run by scripts/demo.sh)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
import harness  # noqa: E402
from harness import FakeTools  # noqa: E402
from guard_fakes import AppPort, FakeAdbServer, list_adb_servers  # noqa: E402

CLOUD, LAN, USB = "47.100.1.2:5555", "192.168.1.20:5555", "R58M123ABC"


def main(build):
    checks = harness.Checks()
    tmp = tempfile.mkdtemp(prefix="pmguard-demo-")
    proc = None
    try:
        exe = os.path.join(tmp, "pmguard.exe")
        shutil.copy(os.path.join(build, "bin", "pmguard.exe"), exe)
        tools = FakeTools(os.path.join(tmp, "tools"))
        first = FakeAdbServer([(CLOUD, "device"), (LAN, "device"), (USB, "device")])
        second = FakeAdbServer([(USB, "device")])
        list_adb_servers(tools, [first, second])
        print("== simulated adb servers on 127.0.0.1:%d (lists %s, %s, %s) and 127.0.0.1:%d (lists %s)"
              % (first.port, CLOUD, LAN, USB, second.port, USB))
        app = AppPort()
        print("== simulated application listening on 127.0.0.1:6887")
        print("== pmguard.exe -console")
        proc = harness.start_exe(exe, ["-console"], path_dirs=[os.path.join(build, "testprogs", "fakebin")],
                                 stderr=subprocess.DEVNULL, env=tools.env(),
                                 cwd=tmp)
        # Every wait has a bound: a guard that never ends is killed, and the
        # checks below then fail.
        watchdog = threading.Timer(180, harness.kill_group, [proc])
        watchdog.start()
        lines = []
        probes_seen = None
        early_disconnects = None
        for raw in proc.stdout:
            line = raw.decode("utf-8", "replace").rstrip("\n")
            lines.append(line)
            print("   " + line)
            if line.endswith("程序已启动，按 Ctrl+C 退出...") and probes_seen is None:
                # The guard's probes of the running application are seen
                # before it closes; nothing may be disconnected meanwhile.
                deadline = time.monotonic() + 30
                while app.connections < 2 and time.monotonic() < deadline:
                    time.sleep(0.05)
                probes_seen = app.connections
                early_disconnects = first.disconnects() + second.disconnects()
                app.close()
                print("== the application closes (127.0.0.1:6887 no longer accepts) after %d probes of the guard"
                      % probes_seen)
        code = proc.wait(timeout=30)
        watchdog.cancel()
        print("== pmguard.exe exit code %d" % code)
        for name, server in (("first", first), ("second", second)):
            print("== disconnect requests received by the %s adb server (port %d):" % (name, server.port))
            for request in server.disconnects():
                print("     " + request)
        print("== still listed by the first server: " + ", ".join(s for s, _ in first.devices))

        checks.check(code == 0, "pmguard.exe ended by itself with exit code 0", "exit code %d" % code)
        checks.check(probes_seen is not None and probes_seen >= 2,
                     "the application saw the guard's probes of 127.0.0.1:6887 while it ran",
                     "%s connections" % probes_seen)
        checks.check(early_disconnects == [], "nothing was disconnected while the application ran",
                     early_disconnects)
        messages = [line.split("] ", 1)[-1] for line in lines]
        checks.check(messages.count("检测到程序未运行 (端口6887空闲)") == 3
                     and messages[-2:] == ["连续3次检测到程序未运行，准备退出监控", "监控程序已退出"],
                     "three idle checks, then the guard says it ends", messages[-5:])
        for name, server in (("first", first), ("second", second)):
            checks.check(server.disconnects() == ["host:disconnect:" + CLOUD],
                         "the cloud phone %s was disconnected from the %s server, and nothing else was"
                         % (CLOUD, name), server.disconnects())
        kept = [s for s, _ in first.devices]
        checks.check(kept == [LAN, USB], "the LAN device and the USB device stay attached", kept)
    finally:
        if proc is not None and proc.poll() is None:
            harness.kill_group(proc)
        shutil.rmtree(tmp, ignore_errors=True)
    return checks.summary()


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1])))
