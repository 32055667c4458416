"""An RFC 3161 time-stamping server on 127.0.0.1 for the signing test:
openssl's own time-stamp authority (`openssl ts -reply`) behind a small HTTP
server, with a throw-away certificate of its own.

    with TimeStampServer(folder) as tsa:
        tsa.url        http://127.0.0.1:PORT
        tsa.cert       its certificate (PEM), the root to verify stamps against
        tsa.replies    how many stamps it has given
"""

import http.server
import os
import subprocess
import threading

_CONFIG = """\
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
serial = {folder}/serial
crypto_device = builtin
signer_cert = {folder}/tsa.pem
signer_key = {folder}/tsa.key
signer_digest = sha256
default_policy = 1.2.3.4.1
digests = sha256, sha384, sha512
accuracy = secs:1
ordering = yes
tsa_name = no
ess_cert_id_chain = no
ess_cert_id_alg = sha256
"""


class TimeStampServer:
    def __init__(self, folder):
        self.folder = folder
        self.cert = os.path.join(folder, "tsa.pem")
        self.replies = 0
        self._lock = threading.Lock()
        self._server = None
        self._thread = None

    def __enter__(self):
        os.makedirs(self.folder, exist_ok=True)
        subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes",
                        "-keyout", os.path.join(self.folder, "tsa.key"), "-out", self.cert, "-days", "2",
                        "-subj", "/CN=Release test time stamps",
                        "-addext", "extendedKeyUsage=critical,timeStamping",
                        "-addext", "keyUsage=critical,digitalSignature"],
                       stdin=subprocess.DEVNULL, capture_output=True, check=True, timeout=120)
        with open(os.path.join(self.folder, "serial"), "w") as f:
            f.write("01\n")
        config = os.path.join(self.folder, "tsa.cnf")
        with open(config, "w") as f:
            f.write(_CONFIG.format(folder=self.folder))
        owner = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self):
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                # One stamp at a time: openssl keeps the serial number in a file.
                with owner._lock:
                    done = subprocess.run(["openssl", "ts", "-reply", "-config", config, "-queryfile", "/dev/stdin",
                                           "-out", "/dev/stdout"], input=query, capture_output=True, timeout=60)
                    if done.returncode == 0:
                        owner.replies += 1
                if done.returncode != 0:
                    self.send_error(500, done.stderr.decode("utf-8", "replace")[-200:])
                    return
                self.send_response(200)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(done.stdout)))
                self.end_headers()
                self.wfile.write(done.stdout)

            def log_message(self, *args):
                pass

        self._server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.url = "http://127.0.0.1:%d" % self._server.server_address[1]
        self._thread = threading.Thread(target=self._server.serve_forever, daemon=True)
        self._thread.start()
        return self

    def __exit__(self, *exc):
        self._server.shutdown()
        self._server.server_close()
        self._thread.join(timeout=30)
        return False
