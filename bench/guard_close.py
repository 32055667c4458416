"""How soon the guard disconnects a cloud phone once the application has
closed, and what it costs the forwards, for bench/run.sh: a native pmguard
in console mode (the POSIX stand-ins of the Windows program), the fake
tasklist and netstat first on PATH, and a stand-in adb server process
(testing/adb_standin.cpp, copied as "adb") that really listens on its port
and on forwards whose phones never answer, all listed before its port. Two
builds of the guard run each case in turn, a round each, so that both meet
the same machine: this one and the one before it knew servers by their
command line.

The application (127.0.0.1:6887) closes right after a heartbeat probe, so
the figure holds the heartbeat's own second and two 100-ms probe gaps; then
the time to the first "host:disconnect" request at the server, and the
connections that reached any forward from the guard's start to then. A
guard that never disconnects ends after its third pass; its time shows as
"-".

Cases:
  named     30 forwards; the server started as adb's client starts one,
            "adb -L tcp:<port> fork-server server --reply-fd 812"
  unnamed   the same forwards; "adb nodaemon server", the port from
            ANDROID_ADB_SERVER_PORT: the guard has to ask
  slow      4 forwards, "adb nodaemon server" answering "host:version"
            after 400 ms
  hung      the server named, no forward; the refresh's tasklist hangs
            (a minute) when the application closes

Prints one line a case: "<case> <ms> <forward connections>" for this
build, then the same for the other ("- -" when it was not given), medians
of ROUNDS rounds.

Usage: guard_close.py PMGUARD FAKE_TOOL ADB_STANDIN ROUNDS [OLD_PMGUARD]
(in a network namespace of its own: scripts/private_net.sh)"""

import os
import shutil
import socket
import statistics
import subprocess
import sys
import tempfile
import threading
import time

APP_PORT = 6887
CLOUD = "8.8.8.8:5555"
NETSTAT_HEADER = ("\r\nActive Connections\r\n\r\n"
                  "  Proto  Local Address          Foreign Address        State           PID\r\n")


def listener_line(port, pid):
    return "  TCP    127.0.0.1:%-14d 0.0.0.0:0              LISTENING       %d\r\n" % (port, pid)


def free_ports(count):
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


def wait(predicate, timeout, interval=0.002):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        result = predicate()
        if result:
            return result
        time.sleep(interval)
    return None


class App:
    """The application's port: accepts and closes connections, counting them."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", APP_PORT))
        self.sock.listen(16)
        self.connections = 0
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Tools:
    """The fake tools (testing/fake_tool.cpp) in a folder first on PATH."""

    def __init__(self, root, fake_tool):
        self.dir = root
        os.makedirs(os.path.join(root, "bin"))
        for name in ("tasklist", "netstat", "taskkill"):
            shutil.copy(fake_tool, os.path.join(root, "bin", name))

    def set(self, tool, part, text):
        path = os.path.join(self.dir, tool + part)
        if text is None:
            if os.path.exists(path):
                os.remove(path)
            return
        with open(path, "w") as f:
            f.write(text)

    def calls(self, tool):
        try:
            with open(os.path.join(self.dir, "calls.txt")) as f:
                return [line for line in f if line.startswith(tool + "\t")]
        except FileNotFoundError:
            return []

    def env(self):
        return dict(os.environ, PATH=os.path.join(self.dir, "bin") + ":" + os.environ["PATH"], FAKE_TOOLS_DIR=self.dir)


def run_case(case, pmguard, fake_tool, standin):
    """One round: (ms from the close to the first disconnect or None, forward connections)."""
    work = tempfile.mkdtemp(prefix="pm-guard-close-")
    procs = []
    try:
        tools = Tools(os.path.join(work, "tools"), fake_tool)
        adb = os.path.join(work, "adb")
        shutil.copy(standin, adb)
        forwards_count = {"named": 30, "unnamed": 30, "slow": 4, "hung": 0}[case]
        server, *forwards = free_ports(forwards_count + 1)
        log = os.path.join(work, "standin.log")
        env = dict(os.environ, STANDIN_ADB_LOG=log, STANDIN_ADB_FORWARDS=",".join(map(str, forwards)),
                   STANDIN_ADB_DEVICES=CLOUD)
        if case in ("named", "hung"):
            args = [adb, "-L", "tcp:%d" % server, "fork-server", "server", "--reply-fd", "812"]
        else:
            args = [adb, "nodaemon", "server"]
            env["ANDROID_ADB_SERVER_PORT"] = str(server)
        if case == "slow":
            env["STANDIN_ADB_VERSION_DELAY_MS"] = "400"
        standin_proc = subprocess.Popen(args, env=env, stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
        procs.append(standin_proc)

        def lines():
            try:
                with open(log) as f:
                    return f.read().splitlines()
            except FileNotFoundError:
                return []
        if not wait(lambda: "listening" in lines(), 30):
            raise RuntimeError("the stand-in adb did not start")
        pid = int(lines()[0].split()[1])
        tools.set("tasklist", ".out", '"adb.exe","%d","Console","1","8,532 K"\r\n' % pid)
        tools.set("netstat", ".out", NETSTAT_HEADER + "".join(listener_line(p, pid) for p in forwards + [server]))

        app = App()
        guard = subprocess.Popen([pmguard, "-console"], env=tools.env(), stdin=subprocess.DEVNULL,
                                 stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, cwd=work)
        procs.append(guard)
        started = threading.Event()

        def read_guard():
            for raw in guard.stdout:
                if "程序已启动" in raw.decode("utf-8", "replace"):
                    started.set()
        threading.Thread(target=read_guard, daemon=True).start()
        if not started.wait(60):
            raise RuntimeError("pmguard did not start")
        if case == "hung":
            tools.set("tasklist", ".sleep", "60000")
            # Start-up's two tasklist runs, then the refresh's, which hangs.
            if not wait(lambda: len(tools.calls("tasklist")) >= 3, 30, 0.01):
                raise RuntimeError("no refresh")
            tools.set("tasklist", ".sleep", None)
        seen = app.connections
        wait(lambda: app.connections > seen, 10)
        app.close()
        closed = time.monotonic()
        disconnect = "%d host:disconnect:%s" % (server, CLOUD)
        found = wait(lambda: disconnect in lines() or guard.poll() is not None, 120)
        ms = (time.monotonic() - closed) * 1000 if found and disconnect in lines() else None
        into_forwards = sum(1 for line in lines() if line.split(" ", 1)[0] in map(str, forwards)
                            and line.endswith(" connect"))
        return ms, into_forwards
    finally:
        for p in procs:
            if p.poll() is None:
                p.kill()
            p.wait()
        shutil.rmtree(work, ignore_errors=True)


def main():
    if len(sys.argv) not in (5, 6):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    pmguard, fake_tool, standin = (os.path.abspath(p) for p in sys.argv[1:4])
    rounds = int(sys.argv[4])
    builds = [pmguard] + [os.path.abspath(p) for p in sys.argv[5:6]]
    for case in ("named", "unnamed", "slow", "hung"):
        results = {b: [] for b in builds}
        for _ in range(rounds):
            for b in builds:
                results[b].append(run_case(case, b, fake_tool, standin))
        fields = [case]
        for b in builds:
            times = [ms for ms, _ in results[b] if ms is not None]
            fields.append("%.0f" % statistics.median(times) if len(times) == len(results[b]) else "-")
            fields.append("%d" % statistics.median(n for _, n in results[b]))
        if len(builds) == 1:
            fields += ["-", "-"]
        print(" ".join(fields), flush=True)


if __name__ == "__main__":
    main()
