"""pmguard.exe under Wine: how it knows an adb server, and what it leaves
running when it ends.

The server is a stand-in adb.exe (testing/adb_standin.cpp), a Windows
process of the guard's own Wine session started with the command line adb's
own client gives a server ("adb -L tcp:<port> fork-server server --reply-fd
<n>"), which listens on that port and on thirty forwards whose phones never
answer, listed before it. The fake tasklist prints its real process id, so
the guard reads its real command line through the system (under Wine from
the process's parameters block: Wine has no ProcessCommandLineInformation).
Debian's real adb is a Linux process whose command line no Windows program
can read; test_guard_real_adb.py runs the guard against it."""

import os
import signal
import socket
import threading

import harness
from test_guard import GuardCase
from guard_fakes import NETSTAT_HEADER, AppPort, FakeAdbServer, list_adb_servers, netstat_listener, tasklist_row

CLOUD, LAN = "8.8.8.8:5555", "192.168.1.5:5555"


def free_ports(count):
    """Loopback ports nothing listens on now (this test's network is its own)."""
    sockets = []
    try:
        for _ in range(count):
            s = socket.socket()
            s.bind(("127.0.0.1", 0))
            sockets.append(s)
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


class StandInAdb:
    """adb.exe (the stand-in) started under Wine with `args`; its log says
    what reached each of its ports."""

    def __init__(self, test, args, forwards=(), devices=()):
        self.log = os.path.join(test.tmp, "adb-standin.log")
        env = {"STANDIN_ADB_LOG": harness.to_win_path(self.log),
               "STANDIN_ADB_FORWARDS": ",".join(map(str, forwards)),
               "STANDIN_ADB_DEVICES": ",".join(devices)}
        self.proc = harness.start_exe(harness.prog(os.path.join("adbserver", "adb.exe")), args, env=env,
                                      stdout=test.stderr_file("adb.exe"), stderr=test.stderr_file("adb.exe"))
        test.addCleanup(harness.kill_group, self.proc)
        lines = harness.wait_for(lambda: "listening" in self.lines() and self.lines(),
                                 "the stand-in adb.exe to listen", timeout=60)
        self.pid = int(lines[0].split()[1])

    def lines(self):
        return harness.lines_of(self.log)

    def reached(self, port):
        """What reached `port`: "connect" and the requests, in order."""
        return [line.split(" ", 1)[1] for line in self.lines() if line.split(" ", 1)[0] == str(port)]


class CommandLineTest(GuardCase):
    def test_the_port_on_the_command_line_is_the_server_and_no_forward_is_connected_to(self):
        server_port, *forwards = free_ports(31)
        args = ["-L", "tcp:%d" % server_port, "fork-server", "server", "--reply-fd", "812"]
        adb = StandInAdb(self, args, forwards, [CLOUD, LAN])
        # What the guard reads is the command line adb.exe was started with.
        shown = harness.run_exe(harness.prog("print_cmdline.exe"), [str(adb.pid)], timeout=60)
        self.assertEqual(shown.stdout.decode("utf-8").split("\n")[1:-1], args)
        # At start-up the server is not up yet: netstat lists its forwards
        # only. It is by the time the application closes.
        forward_lines = "".join(netstat_listener(p, adb.pid) for p in forwards)
        self.tools.set_output("tasklist", tasklist_row("adb.exe", adb.pid))
        self.tools.set_output("netstat", NETSTAT_HEADER + forward_lines)
        app = AppPort()
        self.addCleanup(app.close)

        def on_message(lines):
            if lines[-1] == "程序已启动，按 Ctrl+C 退出...":
                self.tools.set_output("netstat",
                                      NETSTAT_HEADER + forward_lines + netstat_listener(server_port, adb.pid))
                harness.poll(lambda: app.connections >= 2, 60, interval=0.05)
                app.close()
        lines = self.follow(self.start_guard("-console"), on_message, 180)

        self.assertIn("ADB进程: PID=%d, Port=0, Name=adb.exe" % adb.pid, lines)
        self.assertIn("✓ ADB客户端初始化成功", lines)
        first_pass = lines[lines.index("检测到程序未运行 (端口6887空闲)"):]
        self.assertIn("✓ 从端口 %d 成功断开设备 %s" % (server_port, CLOUD), first_pass)
        self.assertIn("[端口%d] 发现局域网设备: %s (跳过断开)" % (server_port, LAN), first_pass)
        for port in forwards:
            self.assertEqual(adb.reached(port), [], "a connection went into the forward on %d" % port)
        reached = adb.reached(server_port)
        self.assertNotIn("host:version", reached, "the server was asked what it is")
        self.assertIn("host:disconnect:" + CLOUD, reached)


def tools_running(tools, name):
    """The Unix PIDs of the fake `name`.exe processes that record into
    `tools` (Wine shows a program's Windows path as its argv[0])."""
    mark = ("FAKE_TOOLS_DIR=" + tools.env()["FAKE_TOOLS_DIR"]).encode()
    found = []
    for entry in filter(str.isdigit, os.listdir("/proc")):
        try:
            with open("/proc/%s/cmdline" % entry, "rb") as f:
                argv0 = f.read().split(b"\0")[0]
            with open("/proc/%s/environ" % entry, "rb") as f:
                environ = f.read().split(b"\0")
        except OSError:
            continue
        if argv0.lower().endswith(b"\\" + name.encode() + b".exe") and mark in environ:
            found.append(int(entry))
    return found


class ToolsEndWithTheGuardTest(GuardCase):
    def test_a_tool_of_the_refresh_ends_with_the_guard(self):
        # The refresh's tasklist hangs; the guard ends meanwhile, by Ctrl+C
        # (its own end) or killed from outside (the job object's).
        for how in ("interrupted", "killed"):
            with self.subTest(how=how):
                self.tools = harness.FakeTools(os.path.join(self.tmp, "tools-" + how))
                self.env = self.tools.env()
                server = FakeAdbServer([])
                self.addCleanup(server.close)
                list_adb_servers(self.tools, [server])
                app = AppPort()
                self.addCleanup(app.close)
                proc, guard_pid = harness.start_exe_through_start(
                    self.exe, ["-console"], path_dirs=[self.fakebin], env=self.env, cwd=self.tmp,
                    stderr=self.stderr_file("pmguard.exe -console (%s)" % how))
                self.addCleanup(proc.stdout.close)
                hung = threading.Event()

                def on_message(lines):
                    if lines[-1] == "程序已启动，按 Ctrl+C 退出...":
                        self.tools.set_sleep("tasklist", 120000)
                        # Start-up's two tasklist runs, then the refresh's.
                        harness.wait_for(lambda: len(self.tools.calls_of("tasklist")) >= 3,
                                         "the refresh's tasklist", timeout=60)
                        harness.wait_for(lambda: tools_running(self.tools, "tasklist"), "a running tasklist.exe",
                                         timeout=30)
                        hung.set()
                        os.kill(guard_pid, signal.SIGINT if how == "interrupted" else signal.SIGKILL)
                watchdog = threading.Timer(120, harness.kill_group, (proc,))
                watchdog.start()
                self.addCleanup(watchdog.cancel)
                lines = []
                try:
                    for raw in proc.stdout:
                        lines.append(raw.decode("utf-8").rstrip("\n")[22:])
                        on_message(lines)
                    proc.wait(timeout=60)
                    self.assertTrue(hung.is_set(), lines)
                    if how == "interrupted":
                        self.assertEqual(proc.returncode, 0, lines)
                        self.assertEqual(lines[-1], "程序已优雅退出", lines)
                    left = harness.poll(lambda: not tools_running(self.tools, "tasklist"), 30, interval=0.1)
                    self.assertTrue(left, "tasklist.exe outlived the guard: %s" % tools_running(self.tools, "tasklist"))
                finally:
                    self.tools.set_sleep("tasklist", 0)
                    harness.kill_group(proc)
                    app.close()


if __name__ == "__main__":
    harness.main()
