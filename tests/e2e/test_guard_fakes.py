"""Loopback stand-ins for the guard's surroundings: adb servers that record
every request, the desktop application's port, and the canned Windows tool
output that the fake tasklist/netstat/taskkill programs (harness.FakeTools)
print.

No tests in here; the guard's end-to-end tests and the demonstration use it.
"""

import socket
import threading


def _block(data: bytes) -> bytes:
    return b"%04x" % len(data) + data


class FakeAdbServer:
    """An adb server on 127.0.0.1 speaking the host protocol: host:version,
    host:devices, host-serial:<serial>:get-state and
    host:disconnect:<address>. Every
    request is recorded; disconnected devices leave the table."""

    def __init__(self, devices=(), fail_devices=None, keep_devices=False, devices_gate=None):
        # devices: list of (serial, state word) pairs. keep_devices leaves a
        # disconnected device listed (a phone that reconnects at once), so
        # every pass finds it again.
        self.devices = list(devices)
        self.fail_devices = fail_devices
        self.keep_devices = keep_devices
        # A threading.Event: "host:devices" is answered only once it is set,
        # which holds a disconnect pass at a known point.
        self.devices_gate = devices_gate
        self.requests = []
        self._lock = threading.Lock()
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.bind(("127.0.0.1", 0))
        self._sock.listen(64)
        self.port = self._sock.getsockname()[1]
        self._closed = False
        self._thread = threading.Thread(target=self._accept_loop, daemon=True)
        self._thread.start()

    def close(self):
        self._closed = True
        try:
            self._sock.close()
        except OSError:
            pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def disconnects(self):
        with self._lock:
            return [r for r in self.requests if r.startswith("host:disconnect:")]

    def _accept_loop(self):
        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    @staticmethod
    def _read_exact(conn, n):
        data = b""
        while len(data) < n:
            chunk = conn.recv(n - len(data))
            if not chunk:
                return None
            data += chunk
        return data

    def _serve(self, conn):
        with conn:
            conn.settimeout(30)
            try:
                header = self._read_exact(conn, 4)
                if header is None:
                    return  # a reachability test: connect and close
                body = self._read_exact(conn, int(header, 16))
                if body is None:
                    return
                request = body.decode("utf-8")
                if request == "host:devices" and self.devices_gate is not None:
                    self.devices_gate.wait(timeout=60)
                with self._lock:
                    self.requests.append(request)
                    reply = self._answer(request)
                conn.sendall(reply)
            except (OSError, ValueError):
                pass

    def _answer(self, request):
        if request == "host:version":
            return b"OKAY" + _block(b"0029")  # what Debian's adb 1.0.41 answers
        if request == "host:devices":
            if self.fail_devices is not None:
                return b"FAIL" + _block(self.fail_devices.encode())
            listing = "".join("%s\t%s\n" % d for d in self.devices)
            return b"OKAY" + _block(listing.encode())
        if request.startswith("host-serial:") and request.endswith(":get-state"):
            serial = request[len("host-serial:"):-len(":get-state")]
            for s, state in self.devices:
                if s == serial:
                    return b"OKAY" + _block(state.encode())
            return b"FAIL" + _block(("device '%s' not found" % serial).encode())
        if request.startswith("host:disconnect:"):
            address = request[len("host:disconnect:"):]
            for d in self.devices:
                if d[0] == address:
                    if not self.keep_devices:
                        self.devices.remove(d)
                    return b"OKAY" + _block(("disconnected " + address).encode())
            return b"FAIL" + _block(("no such device '%s'" % address).encode())
        return b"FAIL" + _block(b"unknown host service")


class AppPort:
    """The desktop application's port: accepts and closes connections on
    127.0.0.1:6887 while open."""

    PORT = 6887

    def __init__(self):
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind(("127.0.0.1", self.PORT))
        self._sock.listen(16)
        self._closed = False
        self.connections = 0
        threading.Thread(target=self._loop, daemon=True).start()

    def _loop(self):
        while not self._closed:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            self.connections += 1
            conn.close()

    def close(self):
        self._closed = True
        try:
            self._sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self._sock.close()


def tasklist_row(name, pid):
    return '"%s","%d","Console","1","8,532 K"\r\n' % (name, pid)


NETSTAT_HEADER = ("\r\nActive Connections\r\n\r\n"
                  "  Proto  Local Address          Foreign Address        State           PID\r\n")


def netstat_listener(port, pid, state="LISTENING"):
    return "  TCP    127.0.0.1:%-14d 0.0.0.0:0              %-15s %d\r\n" % (port, state, pid)


def list_adb_servers(tools, servers, first_pid=101, extra_rows=""):
    """Has the fake tasklist and netstat (harness.FakeTools) list adb.exe
    processes listening on the servers' ports; returns the PIDs used."""
    rows, netstat, pids = "", NETSTAT_HEADER, []
    for i, server in enumerate(servers):
        pid = first_pid + i
        pids.append(pid)
        rows += tasklist_row("adb.exe", pid)
        netstat += netstat_listener(server.port, pid)
    tools.set_output("tasklist", rows + extra_rows)
    tools.set_output("netstat", netstat)
    return pids
