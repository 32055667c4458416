"""Running the built Windows programs under Wine, for the end-to-end tests
and the demonstrations, and the helpers they share: files, waits, the
updater's log, archives and the fake Windows tools.

ctest passes the folders in environment variables:
  PM_BIN_DIR        the shipped programs (pmguard.exe, updater.exe)
  PM_TESTPROGS_DIR  the small test programs (dummy_app.exe, fakebin/, ...)
  PM_SOURCE_DIR     the source tree
  PM_WINEPREFIX     the Wine prefix of this test (default <build>/wineprefix)
  PM_BASE_WINEPREFIX  an initialised prefix to copy when PM_WINEPREFIX is new

Standard library only. Every wait here has a bound.
"""

import contextlib
import fcntl
import hashlib
import json
import os
import pty
import re
import select
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import termios
import time
import unittest
from dataclasses import dataclass

BIN_DIR = os.environ.get("PM_BIN_DIR", "")
TESTPROGS_DIR = os.environ.get("PM_TESTPROGS_DIR", "")
SOURCE_DIR = os.environ.get("PM_SOURCE_DIR", "")

# The archive writer of the tests (testing/make_archives.py).
sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                "testing"))
from make_archives import write_zip as make_zip  # noqa: E402,F401  make_zip(path, items), see write_zip

# Skip the prompts for Mono and Gecko, which no test needs (and which would
# want the network).
_DLL_OVERRIDES = "mscoree,mshtml="
_INIT_MARKER = ".pm-initialised"


@dataclass
class Completed:
    returncode: int
    stdout: bytes
    stderr: bytes


def _build_dir():
    if os.environ.get("PM_BUILD_DIR"):
        return os.environ["PM_BUILD_DIR"]
    if BIN_DIR:
        return os.path.dirname(os.path.abspath(BIN_DIR))
    return os.getcwd()


def _prefix_path():
    return os.path.abspath(os.environ.get("PM_WINEPREFIX") or os.path.join(_build_dir(), "wineprefix"))


def _base_env(prefix):
    env = dict(os.environ)
    env["WINEPREFIX"] = prefix
    env["WINEDEBUG"] = "-all"
    env["WINEDLLOVERRIDES"] = _DLL_OVERRIDES
    # No test window may land on a developer's screen; tests that want one
    # pass the display of their own Xvfb.
    env.pop("DISPLAY", None)
    env.pop("WAYLAND_DISPLAY", None)
    return env


def ensure_prefix():
    """Creates the shared Wine prefix once (wineboot -i) and returns its path.

    A file lock makes parallel tests wait for the one that initialises it.
    A set-up that fails (on a loaded machine wineboot has once ended with
    "could not load kernel32.dll") is tried once more from a clean prefix;
    the first failure is recorded as a retry, so it is counted and shown."""
    prefix = _prefix_path()
    os.makedirs(os.path.dirname(prefix), exist_ok=True)
    marker = os.path.join(prefix, _INIT_MARKER)
    if os.path.exists(marker):
        return prefix
    with open(prefix + ".lock", "w") as lock:
        fcntl.flock(lock, fcntl.LOCK_EX)
        if os.path.exists(marker):
            return prefix
        try:
            _set_up_prefix(prefix)
        except (OSError, RuntimeError, subprocess.SubprocessError) as e:
            why = "the set-up of the Wine prefix %s failed, tried again from a clean one: %s" % (prefix, e)
            _retries.append(why)
            print("\n  retry: " + why, file=sys.stderr)
            _discard_prefix(prefix)
            _set_up_prefix(prefix)
    return prefix


def _set_up_prefix(prefix):
    """Fills `prefix`: a copy of PM_BASE_WINEPREFIX when that one is ready
    (a second), else wineboot (half a minute); then checks that a program
    runs in it, and marks it ready."""
    marker = os.path.join(prefix, _INIT_MARKER)
    base = os.environ.get("PM_BASE_WINEPREFIX")
    env = _base_env(prefix)
    if base and os.path.exists(os.path.join(base, _INIT_MARKER)):
        _discard_prefix(prefix)
        subprocess.run(["cp", "-a", base, prefix + ".tmp"], check=True, timeout=600)
        os.replace(prefix + ".tmp", prefix)
    else:
        done = subprocess.run(["wineboot", "-i"], env=env, stdin=subprocess.DEVNULL,
                              stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=600)
        if done.returncode != 0:
            raise RuntimeError("wineboot -i failed (%d): %s"
                               % (done.returncode, done.stdout.decode("utf-8", "replace")))
        # Let the boot's own processes finish, so the prefix is complete.
        subprocess.run(["wineserver", "-w"], env=env, stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    # A prefix whose boot went wrong half-way can still exist; only a
    # program that runs in it shows that it is usable.
    check = subprocess.run(["wine", "cmd.exe", "/c", "echo", "prefix-ready"], env=env, stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    if b"prefix-ready" not in check.stdout:
        raise RuntimeError("no program runs in the new Wine prefix (%d): %s"
                           % (check.returncode, check.stdout.decode("utf-8", "replace")))
    with open(marker, "w") as f:
        f.write("ok\n")


def _discard_prefix(prefix):
    """Ends the prefix's Wine session and removes the prefix."""
    if os.path.isdir(prefix):
        subprocess.run(["wineserver", "-k"], env=_base_env(prefix), stdin=subprocess.DEVNULL,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=60)
    shutil.rmtree(prefix, ignore_errors=True)
    shutil.rmtree(prefix + ".tmp", ignore_errors=True)


def to_win_path(unix_path):
    """The Windows form of a Unix path through Wine's Z: drive."""
    return "Z:" + os.path.abspath(unix_path).replace("/", "\\")


def wine_env(path_dirs=(), extra=None):
    """Environment for a Wine run: the shared prefix, no debug output, and
    WINEPATH holding `path_dirs` (Unix folders), which Wine puts in front of
    the Windows PATH."""
    env = _base_env(ensure_prefix())
    if path_dirs:
        env["WINEPATH"] = ";".join(to_win_path(d) for d in path_dirs)
    else:
        env.pop("WINEPATH", None)
    if extra:
        env.update({k: str(v) for k, v in extra.items()})
    return env


def _popen(exe, args, path_dirs, env, cwd, display, **kwargs):
    e = wine_env(path_dirs, env)
    if display:
        e["DISPLAY"] = display
    kwargs.setdefault("stdin", subprocess.DEVNULL)
    kwargs.setdefault("stdout", subprocess.PIPE)
    kwargs.setdefault("stderr", subprocess.PIPE)
    # Its own process group, so a timeout can end the program and whatever
    # it started.
    return subprocess.Popen(["wine", exe] + [str(a) for a in args], env=e, cwd=cwd,
                            start_new_session=True, **kwargs)


def kill_group(proc):
    """Ends a process started by start_exe together with its process group."""
    with contextlib.suppress(ProcessLookupError, PermissionError):
        os.killpg(proc.pid, signal.SIGKILL)
    with contextlib.suppress(Exception):
        proc.wait(timeout=30)


def run_exe(exe, args=(), path_dirs=(), env=None, cwd=None, timeout=120, display=None):
    """Runs `wine exe args...` and waits for it. On timeout the program is
    killed and subprocess.TimeoutExpired is raised."""
    proc = _popen(exe, args, path_dirs, env, cwd, display)
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired as e:
        kill_group(proc)
        with contextlib.suppress(Exception):
            e.output, e.stderr = proc.communicate(timeout=10)
        raise
    return Completed(proc.returncode, out, err)


def start_exe(exe, args=(), path_dirs=(), env=None, cwd=None, timeout=120, display=None, **popen_kwargs):
    """Starts `wine exe args...` without waiting. Standard output and error
    are pipes unless stdout=/stderr= say otherwise; read them (communicate)
    so a talkative program never blocks. `timeout` is not used here: bound
    your own waits, and end the program with kill_group() when it overstays."""
    del timeout
    return _popen(exe, args, path_dirs, env, cwd, display, **popen_kwargs)


def start_exe_through_start(exe, args=(), path_dirs=(), env=None, cwd=None, **popen_kwargs):
    """Starts the program as start_exe does, but through Wine's
    `start /b /wait`, whose exit code is the program's Windows exit code (its
    GetExitCodeProcess). Returns the Popen of start and the Unix PID of the
    program itself, to send it signals.

    Why: a process that ends itself while other threads run makes Wine end
    those threads on the Unix side too, and Wine's server kills the Unix
    process with SIGKILL when it has not finished a moment after its last
    Windows thread ended. The program's own exit code is then lost in the
    Unix status (-9), although Windows would report it; start reports it."""
    proc = _popen("start", ["/b", "/wait", to_win_path(exe)] + list(args), path_dirs, env, cwd, None,
                  **popen_kwargs)
    name = os.path.basename(exe).encode()
    found = []

    def program_started():
        for entry in os.listdir("/proc"):
            with contextlib.suppress(OSError):
                if not entry.isdigit() or os.getsid(int(entry)) != proc.pid:
                    continue
                with open("/proc/%s/cmdline" % entry, "rb") as f:
                    argv0 = f.read().split(b"\0")[0]
                # Wine shows the Windows path of the program as argv[0].
                if argv0.lower().endswith(b"\\" + name.lower()):
                    found.append(int(entry))
                    return True
        return proc.poll() is not None

    if not poll(program_started, 60, interval=0.02) or not found:
        kill_group(proc)
        raise RuntimeError("%s did not start through start.exe (start's exit code: %s)" % (exe, proc.returncode))
    return proc, found[0]


def run_on_console(exe, args=(), path_dirs=(), env=None, cwd=None, timeout=120, columns=200):
    """Runs `wine exe args...` with a pseudo-terminal as its standard streams,
    so that Wine gives the program a console: GetConsoleMode succeeds on its
    handles and the terminal shows what the console shows, as UTF-8. Returns
    Completed with the terminal's text (control sequences and carriage
    returns removed) as stdout and empty stderr. On timeout the program is
    killed and subprocess.TimeoutExpired is raised."""
    master, slave = pty.openpty()
    # Wide enough that no line of the program wraps.
    fcntl.ioctl(slave, termios.TIOCSWINSZ, struct.pack("HHHH", 50, columns, 0, 0))
    extra = {"LC_ALL": "C.UTF-8"}
    extra.update(env or {})
    try:
        proc = _popen(exe, args, path_dirs, extra, cwd, None, stdin=slave, stdout=slave, stderr=slave)
    finally:
        os.close(slave)
    out = b""
    deadline = time.monotonic() + timeout
    try:
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                kill_group(proc)
                raise subprocess.TimeoutExpired(proc.args, timeout, output=out)
            ready, _, _ = select.select([master], [], [], min(left, 0.5))
            if ready:
                try:
                    chunk = os.read(master, 65536)
                except OSError:  # EIO: every writer of the terminal has gone
                    break
                if not chunk:
                    break
                out += chunk
            elif proc.poll() is not None:
                break
        code = proc.wait(timeout=max(deadline - time.monotonic(), 1))
    finally:
        os.close(master)
    text = re.sub(rb"\x1b\[[0-9;?]*[A-Za-z]", b"", out).replace(b"\r", b"")
    return Completed(code, text, b"")


def wait_wineserver(timeout=120):
    """Waits until every Wine process of the prefix has ended (detached
    children included)."""
    subprocess.run(["wineserver", "-w"], env=_base_env(ensure_prefix()), stdin=subprocess.DEVNULL,
                   timeout=timeout)


def kill_wineserver():
    """Ends every Wine process of the prefix at once, and waits until the
    server is gone: a Wine program started while it is still ending would
    join the old session (and its display, perhaps gone)."""
    env = _base_env(ensure_prefix())
    for option in ("-k", "-w"):
        subprocess.run(["wineserver", option], env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, timeout=60)


class Xvfb:
    """A virtual X display for window programs:

        with Xvfb() as display:      # ":N"
            run_exe(..., display=display)

    or for the life of a test: display = Xvfb.for_test(test).

    The Wine session of the prefix lives and dies with the display: it is
    ended when the display starts and again before it stops. A session left
    from before (one without a display, or bound to a display that is gone)
    would otherwise take the new window programs, which then cannot create
    their windows.
    """

    @classmethod
    def for_test(cls, test):
        xvfb = cls()
        display = xvfb.__enter__()
        test.addCleanup(xvfb.__exit__, None, None, None)
        return display

    def __init__(self, width=1024, height=768, depth=24, timeout=30):
        self.screen = "%dx%dx%d" % (width, height, depth)
        self.timeout = timeout
        self.proc = None
        self.display = None

    def __enter__(self):
        kill_wineserver()
        read_fd, write_fd = os.pipe()
        try:
            # -displayfd: the server picks a free display number and writes it.
            self.proc = subprocess.Popen(
                ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen, "-nolisten", "tcp"],
                pass_fds=(write_fd,), stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL)
            os.close(write_fd)
            write_fd = -1
            number = b""
            while not number.endswith(b"\n"):
                ready, _, _ = select.select([read_fd], [], [], self.timeout)
                chunk = os.read(read_fd, 64) if ready else b""
                if not chunk:
                    raise RuntimeError("Xvfb did not report a display")
                number += chunk
        except BaseException:
            self._stop()
            raise
        finally:
            if write_fd >= 0:
                os.close(write_fd)
            os.close(read_fd)
        self.display = ":" + number.decode().strip()
        return self.display

    def _stop(self):
        if self.proc and self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=10)

    def __exit__(self, *exc):
        try:
            kill_wineserver()
        finally:
            self._stop()
        return False


def _convert_program():
    # The real ImageMagick when it is installed in its usual place.
    if os.path.exists("/usr/bin/convert"):
        return "/usr/bin/convert"
    return shutil.which("convert") or "convert"


def screenshot(display, png_path):
    """Saves the whole screen of `display` as a PNG file."""
    xwd = subprocess.run(["xwd", "-root", "-silent", "-display", display], stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, timeout=60, check=True)
    subprocess.run([_convert_program(), "xwd:-", "png:" + png_path], input=xwd.stdout,
                   stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, timeout=60, check=True)


# ---- files, waits and the updater's log ----

_NO_DEFAULT = object()


def prog(name):
    """A test program of the build (testprogs/)."""
    return os.path.join(TESTPROGS_DIR, name)


def scratch_dir(test, prefix):
    """A fresh folder, removed with everything in it when `test` (a
    unittest.TestCase) has ended."""
    path = tempfile.mkdtemp(prefix=prefix)
    test.addCleanup(shutil.rmtree, path, True)
    return path


def read(path, default=_NO_DEFAULT):
    """The bytes of a file; `default`, when given, if there is no such file."""
    if default is not _NO_DEFAULT and not os.path.exists(path):
        return default
    with open(path, "rb") as f:
        return f.read()


def write(path, data):
    """Writes the bytes as the whole file, making missing folders."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)


def lines_of(path):
    """The lines of a UTF-8 text file; none when there is no such file."""
    return read(path, b"").decode("utf-8").splitlines()


def md5_of(path):
    """The MD5 of a file as hex, None when there is no such file."""
    data = read(path, None)
    return None if data is None else hashlib.md5(data).hexdigest()


def tree(root, skip=(), content=read):
    """Every file and folder below `root`: relative path -> content(path) for
    files, "<dir>" for folders; files named in `skip` are left out."""
    out = {}
    for folder, dirs, files in os.walk(root):
        for d in dirs:
            out[os.path.relpath(os.path.join(folder, d), root)] = "<dir>"
        for f in files:
            rel = os.path.relpath(os.path.join(folder, f), root)
            if rel not in skip:
                out[rel] = content(os.path.join(folder, f))
    return out


def poll(predicate, timeout, interval=0.1):
    """Calls `predicate` until it returns something true or `timeout` seconds
    have passed; returns its last result."""
    deadline = time.monotonic() + timeout
    while True:
        result = predicate()
        if result or time.monotonic() >= deadline:
            return result
        time.sleep(interval)


def wait_for(predicate, what, timeout=60):
    """poll(), with a timeout failing as "timed out waiting for <what>"."""
    result = poll(predicate, timeout)
    if not result:
        raise AssertionError("timed out waiting for " + what)
    return result


_LOG_LINE = re.compile(r"^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] (.*)$")


def log_messages_so_far(path):
    """The messages of a log still being written: its complete lines only,
    nothing if it is not there yet."""
    try:
        text = read(path).decode("utf-8", "replace")
    except FileNotFoundError:
        return []
    return [m.group(1) for m in map(_LOG_LINE.match, text.split("\n")[:-1]) if m]


def log_messages(path):
    """The messages of the updater's log without their time stamps; the log
    must end with a line feed and every line carry a time stamp."""
    text = read(path).decode("utf-8")
    assert text.endswith("\n"), "the log does not end with a line feed: %r" % text[-200:]
    messages = []
    for line in text.split("\n")[:-1]:
        m = _LOG_LINE.match(line)
        assert m, "line without a time stamp: %r" % line
        messages.append(m.group(1))
    return messages


def wine_appdata():
    """The Unix path of the per-user folder that programs under Wine see as
    APPDATA. Wine takes it from the prefix's own registry (the user's shell
    folders), whatever APPDATA says in the Unix environment, so a test that
    wants per-user files copied must look here."""
    done = run_exe("cmd.exe", ["/c", "echo %APPDATA%"], timeout=120)
    value = done.stdout.decode("utf-8", "replace").strip()
    done = run_exe("winepath.exe", ["-u", value], timeout=120)
    return done.stdout.decode("utf-8").strip()


def brand_folder(soft):
    """The Unix path of the per-user folder, in Wine's per-user folder, of an
    application folder whose datas/soft.txt holds `soft` (bytes without
    white space at either end) and which has no datas/up.txt."""
    return os.path.join(wine_appdata(), "Palomir-" + hashlib.md5(soft + b"|").hexdigest()[:8])


def end_dummy_apps(started_log, env):
    """Ends every dummy_app.exe that recorded its start in `started_log`."""
    for line in lines_of(started_log):
        run_exe("taskkill.exe", ["/PID", line.split("\t")[0], "/F"], env=env, timeout=60)


class FakeTools:
    """The fake Windows tools (testing/fake_tool.cpp: one program under the
    names tasklist, netstat, taskkill, powershell and adb), driven through
    the files of `directory`, which the programs find through FAKE_TOOLS_DIR
    (pass env() to the program under test). Each call writes the tool's
    working directory to <tool>.cwd and appends the tool's name and its
    arguments, tab separated, as a line to calls.txt; then the tool waits the
    milliseconds in <tool>.sleep, prints <tool>.out and exits with the number
    in <tool>.exit (default 0), or runs the program in <tool>.forward with
    its arguments. A file of these that it cannot write or read
    ends it with exit code 2 and a line in stderr.txt."""

    def __init__(self, directory):
        self.dir = directory
        os.makedirs(directory, exist_ok=True)

    def env(self):
        return {"FAKE_TOOLS_DIR": to_win_path(self.dir)}

    def set_output(self, tool, text):
        write(os.path.join(self.dir, tool + ".out"), text.encode("utf-8") if isinstance(text, str) else text)

    def set_exit(self, tool, code):
        write(os.path.join(self.dir, tool + ".exit"), str(code).encode())

    def set_sleep(self, tool, milliseconds):
        write(os.path.join(self.dir, tool + ".sleep"), str(milliseconds).encode())

    def forward(self, tool, program):
        """The tool's calls go on to `program` (a Windows path: the real
        tool), after the tool's sleep: a call watched and held, not faked."""
        write(os.path.join(self.dir, tool + ".forward"), program.encode("utf-8"))

    def calls(self):
        """Every call so far, one line each."""
        return read(os.path.join(self.dir, "calls.txt"), b"").decode("utf-8", "replace")

    def calls_of(self, tool):
        """The arguments of each call of `tool`."""
        fields = [line.split("\t") for line in self.calls().splitlines()]
        return [f[1:] for f in fields if f[0] == tool]

    def working_directory(self, tool):
        """The working directory of the tool's latest call (written before its
        line in calls.txt)."""
        return read(os.path.join(self.dir, tool + ".cwd")).decode("utf-8")

    def stderr(self):
        """What the tools reported on standard error, which the programs
        under test send to the null device."""
        return read(os.path.join(self.dir, "stderr.txt"), b"").decode("utf-8", "replace")


class ProgramTrail:
    """For a test of a program that runs the fake tools: what it shows when
    it fails (harness.main prints failure_details() of a failed test), the
    calls the tools received, their standard error, and the standard error
    of every program the test started. Set self.tools and self.tmp first."""

    def stderr_file(self, name):
        """A file for the standard error of the program `name`, to pass as
        stderr= to start_exe."""
        path = os.path.join(self.tmp, "%d-%s.stderr" % (len(self._trail()), re.sub(r"[^\w.-]", "_", name)))
        f = open(path, "wb")
        self.addCleanup(f.close)
        self._trail().append((name, lambda: read(path, b"")))
        return f

    def note_stderr(self, name, data):
        """The standard error of the program `name`, already read."""
        self._trail().append((name, lambda: data))

    def _trail(self):
        if not hasattr(self, "_stderr_of"):
            self._stderr_of = []
        return self._stderr_of

    def failure_details(self):
        parts = ["calls of the fake tools:\n" + (self.tools.calls() or "(none)\n"),
                 "standard error of the fake tools:\n" + (self.tools.stderr() or "(none)\n")]
        for name, data in self._trail():
            parts.append("standard error of %s:\n%s" % (name, data().decode("utf-8", "replace") or "(none)\n"))
        return "".join(p if p.endswith("\n") else p + "\n" for p in parts)


class Checks:
    """The checks of a demonstration: each prints "ok: ..." or "FAILED: ...",
    and summary() prints the count "checks: N passed, N failed"."""

    def __init__(self):
        self.passed = 0
        self.failed = 0

    def check(self, condition, what, detail=""):
        if condition:
            self.passed += 1
            print("   ok: " + what)
        else:
            self.failed += 1
            print("   FAILED: " + what + (" (%s)" % (detail,) if detail else ""))
        return bool(condition)

    def summary(self):
        print("checks: %d passed, %d failed" % (self.passed, self.failed))
        return 0 if self.failed == 0 else 1


class _RecordingResult(unittest.TextTestResult):
    """Keeps the outcome of every test, for the stage's count, and prints the
    failure_details() of a test that has them when it fails."""

    def __init__(self, *args, **kwargs):
        super().__init__(*args, **kwargs)
        self.outcomes = {}
        self._detailed = set()

    def _details(self, test):
        # Once a test, while its files are still there (before its cleanups).
        details = getattr(test, "failure_details", None)
        if details is None or test.id() in self._detailed:
            return
        self._detailed.add(test.id())
        try:
            text = details()
        except Exception as e:  # the details must not hide the failure itself
            text = "(no details: %r)\n" % (e,)
        self.stream.write("\n---- %s failed; what it ran:\n%s----\n" % (test.id(), text))
        self.stream.flush()

    def _note(self, test, outcome):
        # A test with sub-tests counts once: failed if any part failed.
        name = test.id()
        if self.outcomes.get(name) != "failed":
            self.outcomes[name] = outcome

    def addSuccess(self, test):
        super().addSuccess(test)
        self._note(test, "passed")

    def addFailure(self, test, err):
        super().addFailure(test, err)
        self._note(test, "failed")
        self._details(test)

    def addError(self, test, err):
        super().addError(test, err)
        self._note(test, "failed")
        self._details(test)

    def addSkip(self, test, reason):
        super().addSkip(test, reason)
        self._note(test, "skipped")

    def addExpectedFailure(self, test, err):
        super().addExpectedFailure(test, err)
        self._note(test, "failed")

    def addUnexpectedSuccess(self, test):
        super().addUnexpectedSuccess(test)
        self._note(test, "failed")

    def addSubTest(self, test, subtest, err):
        super().addSubTest(test, subtest, err)
        if err is not None:
            self.outcomes[test.id()] = "failed"
            self._details(test)


# Recorded by the tests of this process, written by main() beside the
# outcomes: the cases of test programs a test ran inside it, and retries.
_inner_cases = []
_retries = []


def record_gtest_cases(test, report_path):
    """Adds the cases of a GoogleTest XML report, written by a test program
    that `test` ran, to the results as "<test id>/<case>", and returns them
    as (name, outcome) pairs. The summary then counts them one by one, as it
    does for the Windows test programs that ctest runs."""
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))),
                                    "scripts"))
    import test_results
    cases = list(test_results.gtest_cases(report_path))
    _inner_cases.extend(("%s/%s" % (test.id(), name), outcome) for name, outcome in cases)
    return cases


def record_retry(test, why):
    """Notes that `test` started something again after a first start that
    is not judged (`why`): the summary lists and counts every retry."""
    _retries.append("%s: %s" % (test.id(), why))
    print("\n  retry: " + why, file=sys.stderr)


def main(argv=None):
    """unittest.main for the end-to-end scripts. ctest names a file in
    PM_RESULT_FILE; the outcome of every test goes there, so that a skip is
    counted as a skip and not as part of one passed ctest test, together
    with the retries. A run in which no test ran fails."""
    program = unittest.main(argv=argv, testRunner=unittest.TextTestRunner(resultclass=_RecordingResult,
                                                                           verbosity=2), exit=False)
    result = program.result
    path = os.environ.get("PM_RESULT_FILE")
    if path:
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w", encoding="utf-8") as f:
            json.dump({"cases": sorted(result.outcomes.items()) + _inner_cases, "retries": _retries}, f, indent=1)
    if result.testsRun == 0:
        print("no test ran", file=sys.stderr)
        sys.exit(1)
    sys.exit(0 if result.wasSuccessful() else 1)


if __name__ == "__main__":
    # ctest's setup fixture: python3 harness.py --ensure-prefix
    # Its outcome goes to PM_RESULT_FILE like a script's, so that a retry of
    # the set-up is counted and listed.
    if sys.argv[1:] == ["--ensure-prefix"]:
        try:
            print(ensure_prefix())
            outcome = "passed"
        except (OSError, RuntimeError, subprocess.SubprocessError) as e:
            print("the Wine prefix could not be set up: %s" % e, file=sys.stderr)
            outcome = "failed"
        path = os.environ.get("PM_RESULT_FILE")
        if path:
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, "w", encoding="utf-8") as f:
                json.dump({"cases": [["ensure_prefix", outcome]], "retries": _retries}, f, indent=1)
        sys.exit(0 if outcome == "passed" else 1)
    print("usage: harness.py --ensure-prefix", file=sys.stderr)
    sys.exit(2)
