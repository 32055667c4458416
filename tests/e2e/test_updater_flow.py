"""The real updater.exe under Wine and Xvfb updating an application folder:
the dummy application really running before, really ended by taskkill,
replaced from the archive and started again; the folder's adb asked to
stop; GBK and UTF-8 names, a new updater staged and handed to (a recording
stand-in for) powershell.exe; per-user entries copied into APPDATA. Also
a file held by a running program. The folder's paths are tested in
test_updater_paths.py; updates that cannot be applied in
test_faults_updater.py."""

import base64
import glob
import hashlib
import os
import re
import shutil
import subprocess
import unittest

import harness
from harness import FakeTools, lines_of, log_messages, make_zip, prog, read, tree, wait_for, write

NEW_MAIN_TAIL = b"\0new version of the application"


def q(text):
    """The log's %q: double quotes, backslash and quote escaped."""
    return '"' + text.replace("\\", "\\\\").replace('"', '\\"') + '"'


def script_literal(text):
    out = text
    for quote in ("'", "\u2018", "\u2019", "\u201a", "\u201b"):
        out = out.replace(quote, quote * 2)
    return "'" + out + "'"


def expected_script(staged, target, log_path, pid):
    """The helper template of the sources with the values filled in, each
    marker replaced once: what the updater must hand to powershell.exe."""
    path = os.path.join(harness.SOURCE_DIR, "updater", "self_update_helper.ps1")
    with open(path, encoding="utf-8", newline="") as f:
        template = f.read()
    values = {"stagedPath": script_literal(staged), "targetPath": script_literal(target),
              "logPath": script_literal(log_path), "parentPID": str(pid)}
    return re.sub(r"\{\{(stagedPath|targetPath|logPath|parentPID)\}\}", lambda m: values[m.group(1)], template)


class UpdaterFolder(unittest.TestCase):
    """An application folder with the updater, the dummy application and the
    folder's adb; the updater run under Wine and Xvfb. No tests of its own."""

    def setUp(self):
        harness.ensure_prefix()
        self.tmp = harness.scratch_dir(self, "pm-updater-")
        # An apostrophe and Chinese in the folder name: the helper script and
        # every path on the way must carry them unchanged.
        self.app = os.path.join(self.tmp, "Bob's 应用")
        self.app_win = harness.to_win_path(self.app)
        self.records = os.path.join(self.tmp, "records")
        os.makedirs(self.records)
        self.app_log = os.path.join(self.records, "app_started.txt")
        # The folder's adb.exe and the stand-in for powershell.exe record
        # their calls here.
        self.tools = FakeTools(self.records)
        os.makedirs(self.app)
        shutil.copy(os.path.join(harness.BIN_DIR, "updater.exe"), os.path.join(self.app, "updater.exe"))
        shutil.copy(prog("dummy_app.exe"), os.path.join(self.app, "main.exe"))
        shutil.copy(prog("fake_tool.exe"), os.path.join(self.app, "adb.exe"))
        self.env = dict(self.tools.env(), DUMMY_APP_LOG=harness.to_win_path(self.app_log))
        self.display = harness.Xvfb.for_test(self)
        self.addCleanup(harness.end_dummy_apps, self.app_log, self.env)

    def start_old_app(self):
        proc = harness.start_exe(os.path.join(self.app, "main.exe"), env=self.env, cwd=self.app,
                                 display=self.display)
        self.addCleanup(harness.kill_group, proc)
        wait_for(lambda: len(lines_of(self.app_log)) == 1, "the application to start")
        return proc

    def run_updater(self, *args):
        # Output to files, not pipes: the application the updater starts
        # inherits Wine's Unix streams and would hold a pipe open.
        out_path = os.path.join(self.records, "updater.out")
        with open(out_path, "wb") as out:
            proc = harness.start_exe(os.path.join(self.app, "updater.exe"), list(args),
                                     path_dirs=[prog("powershellbin")], env=self.env, cwd=self.tmp,
                                     display=self.display, stdout=out, stderr=subprocess.STDOUT)
            try:
                proc.wait(timeout=240)
            finally:
                harness.kill_group(proc) if proc.poll() is None else None
        return harness.Completed(proc.returncode, read(out_path), b"")


class UpdaterFlow(UpdaterFolder):
    def test_complete_update(self):
        old_main = read(os.path.join(self.app, "main.exe"))
        new_main = old_main + NEW_MAIN_TAIL
        # Wine sets APPDATA from its profile, whatever the Unix environment
        # says; the brand folder goes there, under a name of this run alone.
        soft = ("soft-" + os.path.basename(self.tmp)).encode()
        write(os.path.join(self.app, "datas", "soft.txt"), soft + b"\r\n")
        write(os.path.join(self.app, "datas", "up.txt"), b" up ")
        brand = os.path.join(harness.wine_appdata(), "Palomir-" + hashlib.md5(soft + b"|up").hexdigest()[:8])
        self.addCleanup(shutil.rmtree, brand, True)
        write(os.path.join(brand, "db", "palomir.db"), b"user database")
        write(os.path.join(brand, "window.cfg"), b"user window")
        blob = bytes(range(256)) * 300
        make_zip(os.path.join(self.app, "update.zip"), [
            (b"main.exe", new_main, False, True),
            ("中文目录/说明.txt".encode("gbk"), "GBK 名字".encode("utf-8"), False, True),
            ("资料/".encode("utf-8"), None, True, False),
            ("资料/数据.bin".encode("utf-8"), blob, True, True),
            (b"sub/deeper/plain.txt", b"stored two folders deep", False, False),
            (b"run.bat", b"@echo skipped", False, True),
            (b"sub/updater.exe", b"skipped too", False, True),
            (b"updater.exe", b"new updater build", False, True),
            (b"cache/", None, False, False),
            (b"db/palomir.db", b"shipped database", False, True),
            (b"db/new.db", b"shipped new database", False, True),
            (b"Window.cfg", b"shipped window", False, True),
            (b"cloud.log", b"shipped log", False, True),
        ])
        zip_before = read(os.path.join(self.app, "update.zip"))
        old_app = self.start_old_app()

        done = self.run_updater("--update", self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stderr)

        # The old application was ended by taskkill; the new one started
        # with no arguments in its own folder.
        old_app.wait(timeout=60)
        wait_for(lambda: len(lines_of(self.app_log)) == 2, "the new application to start")
        first, second = [line.split("\t") for line in lines_of(self.app_log)]
        self.assertNotEqual(first[0], second[0])
        exe_win = self.app_win + "\\main.exe"
        self.assertEqual(second[1:], [self.app_win, exe_win])
        self.assertEqual(self.tools.calls_of("adb"), [["kill-server"]])

        messages = log_messages(os.path.join(self.app, "updater.log"))
        staged = glob.glob(os.path.join(self.app, "updater.exe.*.pending"))
        self.assertEqual(len(staged), 1)
        pid = int(os.path.basename(staged[0]).split(".")[2])
        target_win = self.app_win + "\\updater.exe"
        md5 = lambda b: hashlib.md5(b).hexdigest().upper()  # noqa: E731
        expected = [
            "=== updater 启动 ===",
            "工作目录: " + self.app_win,
            messages[2],  # 系统语言: whatever Wine reports
            "[UpdateDiag] executable_state stage=before_kill path=%s size=%d md5=%s"
            % (q(exe_win), len(old_main), md5(old_main)),
            "[UpdateDiag] update_start workDir=%s exeName=%s" % (q(self.app_win), q("main.exe")),
            "[UpdateDiag] processes_killed exeName=%s" % q("main.exe"),
            "[UpdateDiag] executable_state stage=after_extract path=%s size=%d md5=%s"
            % (q(exe_win), len(new_main), md5(new_main)),
            "[UpdateDiag] launch_start executable=%s" % q(exe_win),
            "[UpdateDiag] launch_success executable=%s" % q(exe_win),
            messages[9],
            "更新完成",
        ]
        self.assertTrue(messages[2].startswith("系统语言: "), messages[2])
        self.assertEqual(messages, expected)
        m = re.fullmatch(r"\[UpdateDiag\] updater_self_update_scheduled target=(.*) helperPID=(\d+)", messages[9])
        self.assertTrue(m, messages[9])
        self.assertEqual(m.group(1), q(target_win))

        # The helper: powershell.exe with the six arguments, in the folder,
        # running the script for these paths.
        wait_for(lambda: self.tools.calls_of("powershell"), "powershell.exe to be started")
        calls = self.tools.calls_of("powershell")
        self.assertEqual(len(calls), 1)
        self.assertEqual(self.tools.working_directory("powershell"), self.app_win)
        self.assertEqual(calls[0][:5], ["-NoProfile", "-NonInteractive", "-ExecutionPolicy", "Bypass",
                                        "-EncodedCommand"])
        script = base64.b64decode(calls[0][5], validate=True).decode("utf-16-le")
        self.assertEqual(script, expected_script(self.app_win + "\\updater.exe.%d.pending" % pid, target_win,
                                                 self.app_win + "\\updater.log", pid))

        # The folder, byte for byte.
        self.assertEqual(tree(self.app, skip={"updater.log"}), {
            "updater.exe": read(os.path.join(harness.BIN_DIR, "updater.exe")),
            "updater.exe.%d.pending" % pid: b"new updater build",
            "main.exe": new_main,
            "adb.exe": read(prog("fake_tool.exe")),
            "update.zip": zip_before,
            "datas": "<dir>",
            "datas/soft.txt": soft + b"\r\n",
            "datas/up.txt": b" up ",
            "中文目录": "<dir>",
            "中文目录/说明.txt": "GBK 名字".encode("utf-8"),
            "资料": "<dir>",
            "资料/数据.bin": blob,
            "sub": "<dir>",
            "sub/deeper": "<dir>",
            "sub/deeper/plain.txt": b"stored two folders deep",
            "cache": "<dir>",
            "db": "<dir>",
            "db/palomir.db": b"shipped database",
            "db/new.db": b"shipped new database",
            "Window.cfg": b"shipped window",
            "cloud.log": b"shipped log",
        })
        # The per-user folder: the user's database and window settings stay.
        self.assertEqual(tree(brand), {
            "db": "<dir>",
            "db/palomir.db": b"user database",
            "db/new.db": b"shipped new database",
            "window.cfg": b"user window",
            "cache": "<dir>",
            "cloud.log": b"shipped log",
        })

    def test_file_held_by_a_running_program_is_skipped(self):
        # A second program of the folder that the updater does not end: its
        # executable cannot be replaced while it runs.
        shutil.copy(prog("dummy_app.exe"), os.path.join(self.app, "tool.exe"))
        tool_log = os.path.join(self.records, "tool_started.txt")
        env = dict(self.env, DUMMY_APP_LOG=harness.to_win_path(tool_log))
        tool = harness.start_exe(os.path.join(self.app, "tool.exe"), env=env, cwd=self.app, display=self.display)
        self.addCleanup(harness.kill_group, tool)
        wait_for(lambda: lines_of(tool_log), "tool.exe to start")
        self.addCleanup(harness.run_exe, "taskkill.exe", ["/PID", lines_of(tool_log)[0].split("\t")[0], "/F"],
                        env=env, timeout=60)
        make_zip(os.path.join(self.app, "update.zip"), [
            (b"tool.exe", b"new tool", False, True),
            (b"after.txt", b"written after the locked file", False, True),
        ])
        done = self.run_updater(self.app_win, "main.exe")
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertEqual(read(os.path.join(self.app, "tool.exe")), read(prog("dummy_app.exe")))
        self.assertFalse(os.path.exists(os.path.join(self.app, "tool.exe.tmp")))
        self.assertEqual(read(os.path.join(self.app, "after.txt")), b"written after the locked file")
        messages = log_messages(os.path.join(self.app, "updater.log"))
        skipped = [m for m in messages if "extract_skipped_locked" in m]
        self.assertEqual(len(skipped), 1, messages)
        prefix = "[UpdateDiag] extract_skipped_locked file=%s destination=%s error=" % (
            q("tool.exe"), q(self.app_win + "\\tool.exe"))
        self.assertTrue(skipped[0].startswith(prefix), skipped[0])


if __name__ == "__main__":
    harness.main()
