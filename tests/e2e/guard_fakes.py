"""Stand-ins for the guard's surroundings: adb servers that record every
request, network devices for a real adb server, the desktop application's
port, and the Windows tool output that the fake tasklist/netstat/taskkill
programs (harness.FakeTools) print.

No tests in here; the guard's end-to-end tests and the demonstration use it.
"""

import contextlib
import os
import socket
import struct
import threading
import time


def _block(data: bytes) -> bytes:
    return b"%04x" % len(data) + data


class FakeAdbServer:
    """An adb server on 127.0.0.1 speaking the host protocol: host:version,
    host:devices, host-serial:<serial>:get-state and
    host:disconnect:<address>. Every
    request is recorded; disconnected devices leave the table."""

    def __init__(self, devices=(), fail_devices=None, keep_devices=False, devices_gate=None, answering=None):
        # devices: list of (serial, state word) pairs. keep_devices leaves a
        # disconnected device listed (a phone that reconnects at once), so
        # every pass finds it again.
        self.devices = list(devices)
        self.fail_devices = fail_devices
        self.keep_devices = keep_devices
        # A threading.Event: "host:devices" is answered only once it is set,
        # which holds a disconnect pass at a known point.
        self.devices_gate = devices_gate
        # A threading.Event: until it is set, every request is read and
        # recorded but never answered, the connection held until the client
        # closes it, as a busy server does, or a phone's service behind a
        # forward that waits for its own client (an event never set).
        self.answering = answering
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
                if self.answering is not None and not self.answering.is_set():
                    with self._lock:
                        self.requests.append(request)
                    while conn.recv(4096):
                        pass
                    return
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


class StandInDevice:
    """The device side of adb's transport on host:port, for a real adb
    server to attach with "adb connect": it answers the server's CNXN at
    once with a "device::" banner (no AUTH, no TLS), so the server lists it
    as "device"; the services the server opens on it (OPEN, as a forward
    does) are recorded and never answered. `attached` is set while the
    server holds a connection; `detached` once the server has dropped it
    (adb disconnect)."""

    CNXN, OPEN = 0x4E584E43, 0x4E45504F

    def __init__(self, host, port=5555):
        self.serial = "%s:%d" % (host, port)
        self.opened = []
        self.attached = threading.Event()
        self.detached = threading.Event()
        self.detached_at = None  # time.monotonic() when the server dropped it
        self._sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self._sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self._sock.bind((host, port))
        self._sock.listen(4)
        self._lock = threading.Lock()
        threading.Thread(target=self._accept_loop, daemon=True).start()

    def close(self):
        # A listening socket closed under a blocked accept() stays bound
        # until that accept returns; shutting it down first wakes it.
        with contextlib.suppress(OSError):
            self._sock.shutdown(socket.SHUT_RDWR)
        with contextlib.suppress(OSError):
            self._sock.close()

    @staticmethod
    def _message(command, arg0, arg1, data):
        return struct.pack("<6I", command, arg0, arg1, len(data), sum(data) & 0xFFFFFFFF,
                           command ^ 0xFFFFFFFF) + data

    def _accept_loop(self):
        while True:
            try:
                conn, _ = self._sock.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        greeted = False
        with conn:
            while True:
                header = FakeAdbServer._read_exact(conn, 24)
                if header is None:
                    break
                command, _, _, length, _, _ = struct.unpack("<6I", header)
                data = FakeAdbServer._read_exact(conn, length) if length else b""
                if data is None:
                    break
                if command == self.CNXN:
                    conn.sendall(self._message(self.CNXN, 0x01000000, 4096,
                                               b"device::ro.product.name=standin;ro.product.model=standin;"
                                               b"ro.product.device=standin;"))
                    greeted = True
                    self.attached.set()
                elif command == self.OPEN:
                    with self._lock:
                        self.opened.append(data.rstrip(b"\0").decode("utf-8", "replace"))
        if greeted:
            self.detached_at = time.monotonic()
            self.detached.set()


_TCP_STATES = {"01": "ESTABLISHED", "02": "SYN_SENT", "03": "SYN_RECEIVED", "04": "FIN_WAIT_1",
               "05": "FIN_WAIT_2", "06": "TIME_WAIT", "07": "CLOSED", "08": "CLOSE_WAIT", "09": "LAST_ACK",
               "0A": "LISTENING", "0B": "CLOSING"}


def _socket_owners():
    """Socket inode -> PID of every process here."""
    owners = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        fd_dir = "/proc/%s/fd" % pid
        try:
            for fd in os.listdir(fd_dir):
                target = os.readlink(os.path.join(fd_dir, fd))
                if target.startswith("socket:["):
                    owners.setdefault(target[8:-1], int(pid))
        except OSError:
            continue
    return owners


def _address(hex_address, v6):
    raw, port = hex_address.split(":")
    data = bytes.fromhex(raw)
    if v6:
        # Four host-order 32-bit words.
        data = b"".join(data[i:i + 4][::-1] for i in range(0, 16, 4))
        return socket.AF_INET6, data, int(port, 16)
    return socket.AF_INET, data[::-1], int(port, 16)


def windows_netstat():
    """What "netstat -ano" prints on Windows for the TCP sockets of this
    network namespace: every socket with its owning PID, IPv4 before IPv6,
    each ordered by local address and port, then remote address and port."""
    owners = _socket_owners()
    rows = []
    for table, v6 in (("/proc/net/tcp", False), ("/proc/net/tcp6", True)):
        with open(table) as f:
            next(f)
            for line in f:
                cols = line.split()
                family, local, lport = _address(cols[1], v6)
                _, remote, rport = _address(cols[2], v6)
                rows.append((v6, local, lport, remote, rport, _TCP_STATES.get(cols[3], "UNKNOWN"),
                             owners.get(cols[9], 0), family))
    rows.sort(key=lambda r: r[:5])
    out = NETSTAT_HEADER
    for v6, local, lport, remote, rport, state, pid, family in rows:
        text = lambda a, p: ("[%s]:%d" if v6 else "%s:%d") % (socket.inet_ntop(family, a), p)
        out += "  TCP    %-22s %-22s %-15s %d\r\n" % (text(local, lport), text(remote, rport), state, pid)
    return out
