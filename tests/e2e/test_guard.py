"""pmguard.exe under Wine: help, console runs against fake adb servers on
loopback with fake tasklist/netstat/taskkill first on PATH, Ctrl+C, start-up
failure, the daemon launch with its log file and its arguments, and the
same-name cleanup."""

import os
import re
import shutil
import signal
import socket
import threading
import time
import unittest

import harness
from harness import FakeTools
from guard_fakes import (NETSTAT_HEADER, AppPort, FakeAdbServer, list_adb_servers, netstat_listener,
                              tasklist_row)

HELP = "".join(line + "\n" for line in [
    "云手机监控程序 v2.2",
    "用途：监控投屏软件运行状态，当投屏软件关闭时自动断开云手机连接",
    "",
    "使用方法：",
    "  pmguard.exe                    # 默认守护进程模式（推荐）",
    "  pmguard.exe -console           # 控制台模式（显示详细日志）",
    "  pmguard.exe -log               # 守护进程模式 + 启用日志文件",
    "  pmguard.exe -console -log      # 控制台模式 + 启用日志文件",
    "",
    "参数说明：",
    "  -console, --console, /console  # 以控制台模式运行，显示详细日志",
    "  -log, --log, /log              # 启用日志文件记录（默认关闭）",
    "  -h, --help, /help, /?          # 显示此帮助信息",
    "",
    "运行模式：",
    "  守护进程模式：程序自动重启脱离父进程，在后台运行，适合长期运行",
    "  控制台模式：  程序直接在前台运行，显示实时日志，适合调试和监控",
    "",
    "日志记录：",
    "  - 默认情况下，守护进程模式不记录日志文件",
    "  - 使用 -log 参数可启用日志文件记录",
    "  - 控制台模式始终显示日志到控制台",
    "",
    "监控机制：",
    "  - 监控端口：5037 (ADB默认端口)",
    "  - 检查间隔：3秒",
    "  - 连续3次检测到程序未运行时，自动断开云手机连接",
    "",
    "注意事项：",
    "  - 程序会自动识别云手机设备（非局域网IP）",
    "  - 断开连接时会保留局域网设备",
    "  - 建议使用守护进程模式以获得最佳稳定性",
]).encode("utf-8")

CLOUD_A, CLOUD_B = "8.8.8.8:5555", "47.100.1.2:7000"
LAN, USB = "192.168.1.5:5555", "R58M123ABC"
END_LINES = ["连续3次检测到程序未运行，准备退出监控", "监控程序已退出"]


def messages(stdout: bytes):
    """The messages of console lines "[YYYY-MM-DD HH:MM:SS] message"."""
    out = []
    for line in stdout.decode("utf-8").split("\n"):
        if line.startswith("[") and line[20:22] == "] ":
            out.append(line[22:])
    return out


def in_order(found, wanted):
    """True when `wanted` appears in `found` as a subsequence."""
    it = iter(found)
    return all(any(w == f for f in it) for w in wanted)


NETNS_HINT = "run the tests in a network namespace of their own (scripts/private_net.sh)"


def port_in_use(port):
    with socket.socket() as s:
        return s.connect_ex(("127.0.0.1", port)) == 0


class GuardCase(harness.ProgramTrail, unittest.TestCase):
    def setUp(self):
        harness.ensure_prefix()
        self.tmp = harness.scratch_dir(self, "pmguard-e2e-")
        # A private copy, so the log file beside the executable lands here.
        self.exe = os.path.join(self.tmp, "pmguard.exe")
        shutil.copy(os.path.join(harness.BIN_DIR, "pmguard.exe"), self.exe)
        self.tools = FakeTools(os.path.join(self.tmp, "tools"))
        self.fakebin = harness.prog("fakebin")
        self.env = self.tools.env()
        self.assertFalse(port_in_use(AppPort.PORT), "127.0.0.1:6887 is taken: " + NETNS_HINT)

    def servers(self, *device_lists, **kw):
        made = [FakeAdbServer(devices, **kw) for devices in device_lists]
        for s in made:
            self.addCleanup(s.close)
        return made

    def run_guard(self, *args, timeout=120):
        r = harness.run_exe(self.exe, list(args), path_dirs=[self.fakebin], env=self.env,
                            cwd=self.tmp, timeout=timeout)
        self.note_stderr(" ".join(["pmguard.exe"] + list(args)), r.stderr)
        return r

    def start_guard(self, *args):
        proc = harness.start_exe(self.exe, list(args), path_dirs=[self.fakebin], env=self.env,
                                 cwd=self.tmp, stderr=self.stderr_file(" ".join(["pmguard.exe"] + list(args))))
        self.addCleanup(proc.stdout.close)
        return proc

    def log_path(self):
        return os.path.join(self.tmp, "cloud_phone_monitor.log")

    def follow(self, proc, on_message, timeout, finally_=lambda: None):
        """The messages of a console run of the guard, read until it ends,
        which must be with exit code 0. Each message goes to
        on_message(messages so far) as it comes. Past `timeout` seconds the
        run is killed; `finally_` runs however the reading ends."""
        watchdog = threading.Timer(timeout, harness.kill_group, (proc,))
        watchdog.start()
        self.addCleanup(watchdog.cancel)
        lines = []
        try:
            for raw in proc.stdout:
                lines.append(raw.decode("utf-8").rstrip("\n")[22:])
                on_message(lines)
            self.assertEqual(proc.wait(timeout=60), 0, lines)
        finally:
            finally_()
            if proc.poll() is None:
                harness.kill_group(proc)
        return lines


class HelpTest(GuardCase):
    def test_help_bytes_exit_zero_no_log(self):
        for args in (["-h"], ["/?"], ["-console", "--help", "-log"]):
            with self.subTest(args=args):
                r = self.run_guard(*args, timeout=60)
                self.assertEqual(r.returncode, 0)
                self.assertEqual(r.stdout, HELP)
                self.assertFalse(os.path.exists(self.log_path()))
        self.assertEqual(self.tools.calls(), "")


class ConsoleRunTest(GuardCase):
    def test_three_passes_disconnect_every_cloud_phone_from_both_servers(self):
        a, b = self.servers([(CLOUD_A, "device"), (LAN, "device"), (USB, "device"), ("9.9.9.9:5555", "offline")],
                            [(CLOUD_B, "device"), (USB, "device")], keep_devices=True)
        list_adb_servers(self.tools, [a, b])
        started = time.monotonic()
        r = self.run_guard("-console")
        elapsed = time.monotonic() - started
        print("\n  one console run with three passes: %.1f s" % elapsed)
        self.assertEqual(r.returncode, 0, r.stdout.decode("utf-8", "replace"))
        msgs = messages(r.stdout)
        self.assertEqual(msgs[:2], ["=== 云手机监控程序 ===",
                                    "版本: 1.0 | 监控端口: 6887 | 检查间隔: 1000ms | 模式: 控制台模式"])
        self.assertTrue(in_order(msgs, [
            "正在检查并关闭同名进程...", "正在初始化ADB客户端...", "检测到 2 个ADB进程:",
            "✓ 端口 %d 的ADB客户端创建成功" % a.port, "✓ 端口 %d 的ADB客户端创建成功" % b.port,
            "✓ ADB客户端初始化成功", "ADB进程监控定时器已启动（每10秒检测一次）", "开始监控端口 6887...",
            "程序已启动，按 Ctrl+C 退出..."] + [
            "检测到程序未运行 (端口6887空闲)", "正在检查并断开云手机设备...", "当前活跃的ADB客户端数量: 2",
            "开始并发断开 2 个云手机设备...", "✓ 已完成 2 个云手机设备的断开操作",
            "共处理 2 个云手机设备，跳过 1 个局域网设备"] * 3 + END_LINES), msgs)
        self.assertEqual(msgs[-2:], END_LINES)
        self.assertEqual(msgs.count("检测到程序未运行 (端口6887空闲)"), 3)
        self.assertTrue(any(m.startswith("快速进程扫描耗时: ") for m in msgs))
        for server in (a, b):
            self.assertEqual(sorted(server.disconnects()),
                             sorted(["host:disconnect:" + CLOUD_A, "host:disconnect:" + CLOUD_B] * 3))
        self.assertIn("[端口%d] 发现局域网设备: %s (跳过断开)" % (a.port, LAN), msgs)
        self.assertIn("[端口%d] 处理设备: %s (状态: online)" % (b.port, USB), msgs)
        self.assertFalse(os.path.exists(self.log_path()))
        calls = self.tools.calls()
        self.assertIn("tasklist\t/FI\tIMAGENAME eq pmguard.exe\t/FO\tCSV", calls)
        self.assertIn("tasklist\t/FI\tIMAGENAME eq adb.exe\t/FO\tCSV\t/NH", calls)
        self.assertIn("netstat\t-ano", calls)

    def test_application_running_then_gone_then_back(self):
        # The first pass is held at its device listing until the application
        # is back, so the next cycle surely begins busy.
        back = threading.Event()
        a, = self.servers([(CLOUD_A, "device")], keep_devices=True, devices_gate=back)
        list_adb_servers(self.tools, [a])
        app = AppPort()
        self.addCleanup(lambda: app.close())
        proc = self.start_guard("-console")
        lines = []
        try:
            for raw in proc.stdout:
                msg = raw.decode("utf-8").rstrip("\n")[22:]
                lines.append(msg)
                if msg == "程序已启动，按 Ctrl+C 退出...":
                    # The application runs for a few cycles, then closes.
                    harness.poll(lambda: app.connections >= 3, 60, interval=0.05)
                    app.close()
                elif msg == "检测到程序未运行 (端口6887空闲)" and not back.is_set():
                    app = AppPort()
                    back.set()
                elif msg == "检测到程序正在运行 (端口6887被占用)":
                    app.close()
            self.assertEqual(proc.wait(timeout=120), 0)
        finally:
            back.set()
            if proc.poll() is None:
                harness.kill_group(proc)
        self.assertEqual(lines.count("检测到程序正在运行 (端口6887被占用)"), 1, lines)
        self.assertEqual(lines.count("检测到程序未运行 (端口6887空闲)"), 4, lines)
        self.assertEqual(lines[-2:], END_LINES)
        self.assertEqual(len(a.disconnects()), 4)

    def test_no_adb_server_anywhere_exits_1(self):
        self.assertFalse(port_in_use(5037), "an adb server runs on 127.0.0.1:5037: " + NETNS_HINT)
        self.tools.set_output("tasklist", "INFO: No tasks are running which match the specified criteria.\r\n")
        r = self.run_guard("-console", "-restarted")
        self.assertEqual(r.returncode, 1)
        msgs = messages(r.stdout)
        self.assertIn("程序重启模式，跳过进程检查...", msgs)
        self.assertIn("未检测到ADB进程，创建默认客户端(端口5037)", msgs)
        self.assertTrue(msgs[-2].startswith("初始化ADB客户端失败: 创建默认ADB客户端失败: adb transport: "), msgs)
        self.assertEqual(msgs[-1], "程序将退出...")
        self.assertNotIn("pmguard.exe", self.tools.calls())

    def test_other_guard_is_ended_with_taskkill(self):
        a, = self.servers([(USB, "device")])
        list_adb_servers(self.tools, [a], extra_rows=tasklist_row("pmguard.exe", 4242))
        r = self.run_guard("-console")
        self.assertEqual(r.returncode, 0)
        msgs = messages(r.stdout)
        self.assertTrue(in_order(msgs, ["正在检查并关闭同名进程...", "发现同名进程 PID: 4242，正在关闭...",
                                        "✓ 成功关闭进程 4242", "共关闭了 1 个同名进程", "正在初始化ADB客户端..."]), msgs)
        self.assertIn("taskkill\t/PID\t4242\t/F", self.tools.calls())
        self.assertEqual(msgs.count("未发现任何网络设备"), 3)


class BusyServerTest(GuardCase):
    def test_every_pass_reaches_a_server_that_was_busy_until_just_before_the_close(self):
        # One adb.exe whose netstat lines list a forward into a phone that
        # never answers before its server; the server is busy (it takes the
        # requests in and answers none) through start-up and three refreshes,
        # which pause both listeners as silent, and answers again just before
        # the application closes.
        never, answering = threading.Event(), threading.Event()
        forward, = self.servers([], answering=never)
        server, = self.servers([(CLOUD_A, "device")], keep_devices=True, answering=answering)
        self.tools.set_output("tasklist", tasklist_row("adb.exe", 101))
        self.tools.set_output("netstat", NETSTAT_HEADER + netstat_listener(forward.port, 101) +
                              netstat_listener(server.port, 101))
        app = AppPort()
        self.addCleanup(lambda: app.close())
        proc = self.start_guard("-console")

        def on_message(lines):
            if lines[-1].startswith("定时检测到 ") and sum(m.startswith("定时检测到 ") for m in lines) == 3:
                answering.set()
                app.close()
        lines = self.follow(proc, on_message, 240, finally_=answering.set)
        passes, current = [], None
        for m in lines:
            if m == "检测到程序未运行 (端口6887空闲)":
                current = []
                passes.append(current)
            elif current is not None:
                current.append(m)
        reached = ["✓ 从端口 %d 成功断开设备 %s" % (server.port, CLOUD_A) in p for p in passes]
        print("\n  passes that disconnected the phone through the server: %s" % reached)
        self.assertEqual(reached, [True] * 3, lines)
        self.assertNotIn("未发现任何网络设备", lines)
        self.assertEqual(server.disconnects(), ["host:disconnect:" + CLOUD_A] * 3)
        # The forward was asked only whether it is a server, never for devices.
        self.assertTrue(forward.requests, lines)
        self.assertEqual(set(forward.requests), {"host:version"})


class ConsoleSignalTest(GuardCase):
    def test_ctrl_c_while_the_application_runs_ends_gracefully(self):
        # Wine hands a SIGINT of the process to its console handlers as
        # CTRL_C_EVENT, the event Ctrl+C raises in a console window.
        a, = self.servers([(USB, "device")])
        list_adb_servers(self.tools, [a])
        app = AppPort()
        self.addCleanup(app.close)
        # Through start.exe: the watcher ends the process while the monitor's
        # threads run, and only the Windows exit code tells how it ended.
        proc, guard_pid = harness.start_exe_through_start(self.exe, ["-console"], path_dirs=[self.fakebin],
                                                          env=self.env, cwd=self.tmp,
                                                          stderr=self.stderr_file("start /b /wait pmguard.exe -console"))
        self.addCleanup(proc.stdout.close)

        def on_message(lines):
            if lines[-1] == "程序已启动，按 Ctrl+C 退出...":
                # The heartbeat has found the application running.
                harness.poll(lambda: app.connections >= 2, 60, interval=0.05)
                os.kill(guard_pid, signal.SIGINT)
        lines = self.follow(proc, on_message, 120)
        self.assertGreaterEqual(app.connections, 2)
        self.assertEqual(lines[-2:], ["收到信号: interrupt，准备优雅退出...", "程序已优雅退出"], lines)
        self.assertNotIn("检测到程序未运行 (端口6887空闲)", lines)


class DaemonTest(GuardCase):
    def test_daemon_launch_with_log(self):
        a, = self.servers([(CLOUD_A, "device"), (LAN, "device")], keep_devices=True)
        list_adb_servers(self.tools, [a])
        r = self.run_guard("-log", timeout=60)
        self.assertEqual(r.returncode, 0)
        out = r.stdout.decode("utf-8")
        self.assertRegex(out, r"^守护进程已启动，PID: \d+\n$")
        # The detached copy runs in the same wineserver; it ends by itself
        # after its third pass.
        ended = "监控程序已退出".encode()
        harness.poll(lambda: ended in harness.read(self.log_path(), b""), 120, interval=0.2)
        text = harness.read(self.log_path(), b"")
        harness.wait_wineserver()
        self.assertTrue(text.startswith(b"\xef\xbb\xbf"), text[:20])
        lines = text[3:].decode("utf-8").splitlines()
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d guard_log\.cpp:\d+: === 云手机监控程序 ===$")
        tag = lines[0][20:lines[0].index(": ", 20)]
        msgs = [l[20 + len(tag) + 2:] for l in lines]
        self.assertEqual(msgs[1], "版本: 1.0 | 监控端口: 6887 | 检查间隔: 1000ms | 模式: 守护进程模式")
        self.assertNotIn("已设置进程独立性（简化模式）", msgs)
        self.assertIn("程序重启模式，跳过进程检查...", msgs)
        self.assertIn("后台服务已启动（进程独立模式）", msgs)
        self.assertEqual(msgs[-2:], END_LINES)
        self.assertEqual(msgs.count("✓ 已完成 1 个云手机设备的断开操作"), 3, msgs)
        self.assertEqual(a.disconnects(), ["host:disconnect:" + CLOUD_A] * 3)
        # The copy skipped the same-name cleanup.
        self.assertNotIn("pmguard.exe", self.tools.calls())

    def test_relaunch_passes_every_argument_unchanged(self):
        a, = self.servers([(USB, "device")])
        list_adb_servers(self.tools, [a])
        # The application runs, so the copy keeps running while its command
        # line is read.
        app = AppPort()
        self.addCleanup(app.close)
        self.addCleanup(harness.kill_wineserver)
        args = ["-log", "two words", "", "quote\"inside", "trailing\\", "back\\\\slash \\", "\\\"",
                "中文 参数", "%PATH%", "a&b|c<d>", "-x"]
        # Waits for the first process, not for its output pipe: the Wine
        # processes that serve the copy, which keeps running, would hold it.
        out_path = os.path.join(self.tmp, "first.out")
        with open(out_path, "wb") as out:
            first = harness.start_exe(self.exe, args, path_dirs=[self.fakebin], env=self.env, cwd=self.tmp,
                                      stdout=out, stderr=self.stderr_file("pmguard.exe (the relaunch)"))
        self.addCleanup(harness.kill_group, first)
        self.assertEqual(first.wait(timeout=60), 0)
        with open(out_path, "rb") as f:
            printed = f.read().decode("utf-8")
        pid = int(re.fullmatch(r"守护进程已启动，PID: (\d+)\n", printed).group(1))
        log_text = lambda: harness.read(self.log_path(), b"").decode("utf-8", "replace")  # noqa: E731
        harness.poll(lambda: "后台服务已启动（进程独立模式）" in log_text(), 60)
        text = log_text()
        self.assertIn("版本: 1.0 | 监控端口: 6887 | 检查间隔: 1000ms | 模式: 守护进程模式", text)
        self.assertIn("后台服务已启动（进程独立模式）", text)
        # The copy's command line, as the system's own parser splits it.
        shown = harness.run_exe(harness.prog("print_cmdline.exe"), [str(pid)], timeout=60)
        self.assertEqual(shown.returncode, 0, shown.stderr)
        argv = shown.stdout.decode("utf-8").split("\n")[:-1]
        self.assertEqual(argv[0].lower(), harness.to_win_path(self.exe).lower())
        self.assertEqual(argv[1:], args + ["-restarted"])

    def test_unwritable_log_file_exits_1(self):
        # Started by hand with the marker: the daemon path without the
        # relaunch. A folder in the log file's place makes the open fail.
        os.mkdir(self.log_path())
        r = self.run_guard("-log", "-restarted", timeout=60)
        self.assertEqual(r.returncode, 1)
        out = r.stdout.decode("utf-8")
        self.assertTrue(out.startswith("初始化日志系统失败: 创建日志文件失败: "), out)
        self.assertTrue(out.endswith("\n") and out.count("\n") == 1, out)
        # Before the log exists, the independence line goes to standard
        # error with the date-and-time header.
        self.assertRegex(r.stderr.decode("utf-8"), r"\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 已设置进程独立性（简化模式）\r?\n")
        self.assertEqual(self.tools.calls(), "")

    def test_lines_on_a_console_show_as_text_on_both_streams(self):
        # On a console both streams are written as Unicode: UTF-8 bytes there
        # would be read in the console's code page and come out garbled.
        os.mkdir(self.log_path())
        r = harness.run_on_console(self.exe, ["-log", "-restarted"], path_dirs=[self.fakebin], env=self.env,
                                   cwd=self.tmp, timeout=60)
        self.assertEqual(r.returncode, 1)
        lines = r.stdout.decode("utf-8").splitlines()
        self.assertRegex(lines[0], r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d 已设置进程独立性（简化模式）$")
        self.assertTrue(lines[1].startswith("初始化日志系统失败: 创建日志文件失败: "), lines)


if __name__ == "__main__":
    harness.main()
