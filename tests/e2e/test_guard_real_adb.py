"""pmguard.exe under Wine against Debian's real adb server, as a user's
machine has it: a cloud phone and a LAN device attached over the network,
and a forward ("adb forward tcp:1717 ...") into the cloud phone, on a port
below the server's own, made before the guard starts or while it runs. The
netstat stand-in prints the real sockets the way Windows lists them (by
address and port), so the forward comes first.

The devices are stand-ins for the device side of adb's transport
(guard_fakes.StandInDevice) on addresses of their own: this script runs
in a network namespace of its own, on whose loopback those addresses live,
so nothing of the machine's network changes and nothing leaves it.
"""

import ctypes
import os
import shutil
import signal
import socket
import subprocess
import sys
import threading
import time
import unittest

import harness
from harness import FakeTools
from test_guard import messages
from guard_fakes import AppPort, StandInDevice, tasklist_row, windows_netstat

# A public-style address (one of those kept for documentation), and one of a
# home network.
CLOUD_HOST, LAN_HOST = "203.0.113.7", "192.168.77.20"
SERVER_PORT, FORWARD_PORT = 5037, 1717
_NETNS_MARK = "PM_REAL_ADB_NETNS"


def enter_own_network():
    """Runs this script again in a network namespace of its own, with the
    devices' addresses on its loopback."""
    if os.environ.get(_NETNS_MARK) == "1":
        subprocess.run(["ip", "link", "set", "lo", "up"], check=True)
        for host in (CLOUD_HOST, LAN_HOST):
            subprocess.run(["ip", "addr", "add", host + "/32", "dev", "lo"], check=True)
        return
    env = dict(os.environ, **{_NETNS_MARK: "1"})
    os.execvpe("unshare", ["unshare", "-n", "--", sys.executable, os.path.abspath(__file__)] + sys.argv[1:], env)


def _die_with_parent():
    # The server ends with this script, however the script ends (a killed
    # test leaves no adb server behind).
    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGKILL)  # PR_SET_PDEATHSIG


def answers_version(port):
    try:
        with socket.create_connection(("127.0.0.1", port), timeout=2) as s:
            s.sendall(b"000chost:version")
            return s.recv(64).startswith(b"OKAY")
    except OSError:
        return False


class RealAdbServer:
    """Debian's adb server in the foreground ("adb nodaemon server"), with a
    home of its own and no network discovery."""

    def __init__(self, test, tmp):
        self.adb = shutil.which("adb")
        test.assertIsNotNone(self.adb, "adb is not installed (scripts/deps.sh installs it)")
        home = os.path.join(tmp, "adb-home")
        os.makedirs(home)
        self.env = dict(os.environ, HOME=home, ADB_MDNS="0", ADB_MDNS_OPENSCREEN="0")
        self.env.pop("ANDROID_ADB_SERVER_PORT", None)
        self.log = open(os.path.join(tmp, "adb-server.log"), "wb")
        test.addCleanup(self.log.close)
        self.proc = subprocess.Popen([self.adb, "-P", str(SERVER_PORT), "nodaemon", "server"], env=self.env,
                                     stdin=subprocess.DEVNULL, stdout=self.log, stderr=subprocess.STDOUT,
                                     preexec_fn=_die_with_parent)
        test.addCleanup(self.stop)
        harness.wait_for(lambda: answers_version(SERVER_PORT) or self.proc.poll() is not None,
                         "the adb server on port %d" % SERVER_PORT, timeout=30)
        test.assertIsNone(self.proc.poll(), "the adb server ended: " + harness.read(self.log.name).decode())

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=30)

    def run(self, *args):
        return subprocess.run([self.adb, "-P", str(SERVER_PORT)] + list(args), env=self.env,
                              stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=30)

    def devices(self):
        out = self.run("devices").stdout
        return sorted(line.split("\t")[0] for line in out.splitlines()[1:] if line.endswith("\tdevice"))


class RealAdbServerTest(harness.ProgramTrail, unittest.TestCase):
    def setUp(self):
        harness.ensure_prefix()
        # Wine creates sockets in its wineserver: one started before, outside
        # this namespace, would connect the guard to the machine's loopback.
        harness.kill_wineserver()
        self.addCleanup(harness.kill_wineserver)
        self.tmp = harness.scratch_dir(self, "pmguard-realadb-")
        self.exe = os.path.join(self.tmp, "pmguard.exe")
        shutil.copy(os.path.join(harness.BIN_DIR, "pmguard.exe"), self.exe)
        self.tools = FakeTools(os.path.join(self.tmp, "tools"))

    def attach_devices(self):
        """The real server with the cloud phone and the LAN device attached."""
        cloud, lan = StandInDevice(CLOUD_HOST), StandInDevice(LAN_HOST)
        self.addCleanup(cloud.close)
        self.addCleanup(lan.close)
        server = RealAdbServer(self, self.tmp)
        for device in (cloud, lan):
            r = server.run("connect", device.serial)
            self.assertIn("connected to " + device.serial, r.stdout + r.stderr)
        harness.wait_for(lambda: server.devices() == sorted([cloud.serial, lan.serial]), "both devices online")
        self.tools.set_output("tasklist", tasklist_row("adb.exe", server.proc.pid))
        return server, cloud, lan

    def forward_into_cloud_phone(self, server, cloud):
        r = server.run("-s", cloud.serial, "forward", "tcp:%d" % FORWARD_PORT, "tcp:9999")
        self.assertEqual(r.returncode, 0, r.stderr)

    def list_server_sockets(self, server):
        """Has the netstat stand-in print the real sockets, in Windows'
        order; returns the server's loopback listeners as netstat lists them."""
        netstat = windows_netstat()
        self.tools.set_output("netstat", netstat)
        return [line.split()[1] for line in netstat.splitlines()
                if line.endswith(" %d" % server.proc.pid) and " LISTENING " in line]

    def run_guard(self, when_started=lambda: None):
        """pmguard.exe -console until it ends: `when_started` runs once it
        watches, then the application closes. Returns its messages."""
        app = AppPort()
        self.addCleanup(app.close)
        proc = harness.start_exe(self.exe, ["-console"], path_dirs=[harness.prog("fakebin")], env=self.tools.env(),
                                 cwd=self.tmp, stderr=self.stderr_file("pmguard.exe -console"))
        self.addCleanup(proc.stdout.close)
        watchdog = threading.Timer(120, harness.kill_group, (proc,))
        watchdog.start()
        self.addCleanup(watchdog.cancel)
        lines = []
        try:
            for raw in proc.stdout:
                lines.append(raw.decode("utf-8", "replace").rstrip("\n"))
                if lines[-1].endswith("程序已启动，按 Ctrl+C 退出..."):
                    when_started()
                    harness.poll(lambda: app.connections >= 2, 60, interval=0.05)
                    app.close()
                    self.closed_at = time.monotonic()
            self.assertEqual(proc.wait(timeout=60), 0, "\n".join(lines))
        finally:
            if proc.poll() is None:
                harness.kill_group(proc)
        return messages("\n".join(lines).encode("utf-8"))

    def assert_cloud_phone_dropped_through_the_server(self, msgs, server, cloud, lan):
        print("\n  application closed -> cloud phone dropped by the real server: %.2f s"
              % (cloud.detached_at - self.closed_at if cloud.detached.is_set() else float("nan")))
        print("  connections to the forward in this run: %d" % len(cloud.opened))
        self.assertIn("ADB进程: PID=%d, Port=%d, Name=adb.exe" % (server.proc.pid, SERVER_PORT), msgs)
        self.assertIn("✓ 端口 %d 的ADB客户端创建成功" % SERVER_PORT, msgs)
        self.assertFalse([m for m in msgs if str(FORWARD_PORT) in m], msgs)
        self.assertIn("[端口%d] 发现局域网设备: %s (跳过断开)" % (SERVER_PORT, lan.serial), msgs)
        self.assertIn("✓ 已完成 1 个云手机设备的断开操作", msgs)
        self.assertTrue(cloud.detached.is_set(), "the server still holds the cloud phone")
        self.assertFalse(lan.detached.is_set(), "the server dropped the LAN device")
        self.assertEqual(server.devices(), [lan.serial])
        # No connection reached the phone's service through the forward.
        self.assertEqual(cloud.opened, [])

    def test_guard_started_after_a_forward_asks_the_default_port_alone_first(self):
        server, cloud, lan = self.attach_devices()
        self.forward_into_cloud_phone(server, cloud)
        listeners = self.list_server_sockets(server)
        self.assertEqual(listeners[:2], ["127.0.0.1:%d" % FORWARD_PORT, "127.0.0.1:%d" % SERVER_PORT])
        msgs = self.run_guard()
        self.assert_cloud_phone_dropped_through_the_server(msgs, server, cloud, lan)

    def test_forward_made_while_the_guard_runs_is_never_asked(self):
        server, cloud, lan = self.attach_devices()
        self.assertEqual(self.list_server_sockets(server), ["127.0.0.1:%d" % SERVER_PORT])

        def forward_now():
            self.forward_into_cloud_phone(server, cloud)
            listeners = self.list_server_sockets(server)
            self.assertEqual(listeners[:2], ["127.0.0.1:%d" % FORWARD_PORT, "127.0.0.1:%d" % SERVER_PORT])

        # The disconnect pass after the application closed discovers the
        # server beside its forward.
        msgs = self.run_guard(forward_now)
        self.assert_cloud_phone_dropped_through_the_server(msgs, server, cloud, lan)


if __name__ == "__main__":
    enter_own_network()
    harness.main()
