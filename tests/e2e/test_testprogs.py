"""The small Windows test programs under Wine: arguments as the system's
parser splits them, the fake Windows tools' canned output and exit codes,
and the dummy application and adb records."""

import os
import shutil
import tempfile
import time
import unittest

import harness


def prog(name):
    return os.path.join(harness.TESTPROGS_DIR, name)


class TestProgs(unittest.TestCase):
    def setUp(self):
        harness.ensure_prefix()
        self.tmp = tempfile.mkdtemp(prefix="pm-testprogs-")
        self.addCleanup(shutil.rmtree, self.tmp, True)

    def test_print_args_receives_each_argument_unchanged(self):
        args = ["plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slash \\",
                "\\\"", "IMAGENAME eq adb.exe", "中文 参数", "tab\there", "%PATH%", "a&b|c<d>"]
        done = harness.run_exe(prog("print_args.exe"), args, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode("utf-8").split("\n")[:-1], args)

    def test_fake_tool_prints_canned_bytes_records_calls_and_exits(self):
        tools = os.path.join(self.tmp, "tools")
        os.makedirs(tools)
        canned = "映像名称\r\n\"adb.exe\",\"4242\",\"Console\",\"1\",\"8,192 K\"\r\n".encode("utf-8")
        with open(os.path.join(tools, "tasklist.out"), "wb") as f:
            f.write(canned)
        with open(os.path.join(tools, "netstat.exit"), "w") as f:
            f.write("3\n")
        env = {"FAKE_TOOLS_DIR": harness.to_win_path(tools)}
        fakebin = prog("fakebin")
        # Found by bare name on the Windows PATH, ahead of Wine's own tools.
        done = harness.run_exe("cmd.exe", ["/c", "tasklist", "/FI", "IMAGENAME eq adb.exe", "/NH"],
                               path_dirs=[fakebin], env=env)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout, canned)
        done = harness.run_exe(os.path.join(fakebin, "netstat.exe"), ["-ano"], env=env)
        self.assertEqual((done.returncode, done.stdout), (3, b""))
        done = harness.run_exe(os.path.join(fakebin, "taskkill.exe"), ["/PID", "7", "/F"], env=env)
        self.assertEqual(done.returncode, 0)
        with open(os.path.join(tools, "calls.txt"), "rb") as f:
            calls = f.read().decode("utf-8").splitlines()
        self.assertEqual(calls, ["tasklist\t/FI\tIMAGENAME eq adb.exe\t/NH", "netstat\t-ano",
                                 "taskkill\t/PID\t7\t/F"])

    def test_dummy_adb_records_its_arguments(self):
        log = os.path.join(self.tmp, "adb calls.txt")
        done = harness.run_exe(prog("dummy_adb.exe"), ["kill-server"],
                               env={"DUMMY_ADB_LOG": harness.to_win_path(log)})
        self.assertEqual(done.returncode, 0, done.stderr)
        with open(log, encoding="utf-8") as f:
            self.assertEqual(f.read(), "kill-server\n")

    def test_dummy_app_records_its_start_and_runs_until_killed(self):
        log = os.path.join(self.tmp, "started.txt")
        proc = harness.start_exe(prog("dummy_app.exe"), ["--flag", "a b"], cwd=self.tmp,
                                 env={"DUMMY_APP_LOG": harness.to_win_path(log)})
        try:
            line = ""
            deadline = time.monotonic() + 120
            while not line.endswith("\n") and time.monotonic() < deadline:
                if os.path.exists(log):
                    with open(log, encoding="utf-8") as f:
                        line = f.read()
                time.sleep(0.05)
            fields = line.rstrip("\n").split("\t")
            self.assertEqual(len(fields), 5, line)
            self.assertTrue(fields[0].isdigit(), line)
            self.assertEqual(fields[1].lower(), harness.to_win_path(self.tmp).lower())
            self.assertTrue(fields[2].lower().endswith("dummy_app.exe"), line)
            self.assertEqual(fields[3:], ["--flag", "a b"])
            self.assertIsNone(proc.poll(), "dummy_app ended by itself")
        finally:
            harness.kill_group(proc)

    def test_print_cmdline_shows_another_process_arguments(self):
        log = os.path.join(self.tmp, "started.txt")
        args = ["two words", "", "quote\"inside", "trailing\\", "中文 参数"]
        proc = harness.start_exe(prog("dummy_app.exe"), args, cwd=self.tmp,
                                 env={"DUMMY_APP_LOG": harness.to_win_path(log)})
        try:
            line = ""
            deadline = time.monotonic() + 120
            while not line.endswith("\n") and time.monotonic() < deadline:
                if os.path.exists(log):
                    with open(log, encoding="utf-8") as f:
                        line = f.read()
                time.sleep(0.05)
            pid = line.split("\t")[0]
            self.assertTrue(pid.isdigit(), line)
            shown = harness.run_exe(prog("print_cmdline.exe"), [pid], timeout=120)
            self.assertEqual(shown.returncode, 0, shown.stderr)
            argv = shown.stdout.decode("utf-8").split("\n")[:-1]
            self.assertTrue(argv[0].lower().endswith("dummy_app.exe"), argv)
            self.assertEqual(argv[1:], args)
        finally:
            harness.kill_group(proc)


if __name__ == "__main__":
    harness.main()
