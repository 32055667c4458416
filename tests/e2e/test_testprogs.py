"""The small Windows test programs under Wine: arguments as the system's
parser splits them, the fake Windows tools' canned output, exit codes and
records, and the dummy application's record."""

import os
import shutil
import unittest

import harness
from harness import FakeTools, lines_of, prog, read, wait_for


class TestProgs(unittest.TestCase):
    def setUp(self):
        harness.ensure_prefix()
        self.tmp = harness.scratch_dir(self, "pm-testprogs-")

    def test_print_args_receives_each_argument_unchanged(self):
        args = ["plain", "two words", "", "quote\"inside", "trailing\\", "back\\\\slash \\",
                "\\\"", "IMAGENAME eq adb.exe", "中文 参数", "tab\there", "%PATH%", "a&b|c<d>"]
        done = harness.run_exe(prog("print_args.exe"), args, timeout=120)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(done.stdout.decode("utf-8").split("\n")[:-1], args)

    def test_fake_tool_prints_canned_bytes_records_calls_and_exits(self):
        tools = FakeTools(os.path.join(self.tmp, "tools"))
        canned = "映像名称\r\n\"adb.exe\",\"4242\",\"Console\",\"1\",\"8,192 K\"\r\n".encode("utf-8")
        tools.set_output("tasklist", canned)
        tools.set_exit("netstat", 3)
        env = tools.env()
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
        self.assertEqual(tools.calls().splitlines(), ["tasklist\t/FI\tIMAGENAME eq adb.exe\t/NH", "netstat\t-ano",
                                                      "taskkill\t/PID\t7\t/F"])

    def test_fake_tool_reports_a_file_it_cannot_write_or_read(self):
        # A folder in the file's place: the tool ends with exit code 2 and
        # names the file and the system's reason, on standard error and in
        # stderr.txt (the guard sends its tools' standard error to nul).
        fakebin = prog("fakebin")
        for tool, blocked, calls in (("netstat", "netstat.cwd", ""), ("tasklist", "tasklist.out", "tasklist\n")):
            with self.subTest(blocked=blocked):
                tools = FakeTools(os.path.join(self.tmp, blocked))
                os.mkdir(os.path.join(tools.dir, blocked))
                done = harness.run_exe(os.path.join(fakebin, tool + ".exe"), [], env=tools.env())
                self.assertEqual((done.returncode, done.stdout), (2, b""), done.stderr)
                reported = tools.stderr().splitlines()
                self.assertEqual(len(reported), 1, reported)
                self.assertIn("\\" + blocked + ": ", reported[0])
                self.assertIn(reported[0], done.stderr.decode("utf-8", "replace"))
                self.assertEqual(tools.calls(), calls)

    def test_fake_tool_as_adb_and_powershell_records_arguments_and_folder(self):
        # Under any name: an application folder's adb.exe, powershell.exe.
        tools = FakeTools(os.path.join(self.tmp, "tools"))
        folder = os.path.join(self.tmp, "app folder")
        os.makedirs(folder)
        shutil.copy(prog("fake_tool.exe"), os.path.join(folder, "adb.exe"))
        for exe, args in ((os.path.join(folder, "adb.exe"), ["kill-server"]),
                          (prog("powershellbin/powershell.exe"), ["-NoProfile", "two words", ""])):
            done = harness.run_exe(exe, args, env=tools.env(), cwd=folder)
            self.assertEqual((done.returncode, done.stdout), (0, b""), done.stderr)
        self.assertEqual(tools.calls_of("adb"), [["kill-server"]])
        self.assertEqual(tools.calls_of("powershell"), [["-NoProfile", "two words", ""]])
        for tool in ("adb", "powershell"):
            self.assertEqual(tools.working_directory(tool).lower(), harness.to_win_path(folder).lower())

    def test_dummy_app_records_its_start_and_runs_until_killed(self):
        log = os.path.join(self.tmp, "started.txt")
        proc = harness.start_exe(prog("dummy_app.exe"), ["--flag", "a b"], cwd=self.tmp,
                                 env={"DUMMY_APP_LOG": harness.to_win_path(log)})
        try:
            wait_for(lambda: read(log, b"").endswith(b"\n"), "dummy_app to record its start", timeout=120)
            line = lines_of(log)[0]
            fields = line.split("\t")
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
            wait_for(lambda: read(log, b"").endswith(b"\n"), "dummy_app to record its start", timeout=120)
            line = lines_of(log)[0]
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
