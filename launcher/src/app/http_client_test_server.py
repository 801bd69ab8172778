"""HTTPS peer for the HTTP client's tests, on 127.0.0.1 only.

Usage: http_client_test_server.py <folder> [<close every> [subject-only]]
Makes a test certificate authority (and a second, unrelated one) with openssl in <folder>, signs
a certificate for 127.0.0.1 and localhost (with subject-only: one that names localhost in its
common name alone, without alternative names), listens on a free port and prints "port <n>" on stdout. It writes
ca.pem (the authority of the server) and other-ca.pem (one that signed nothing) in <folder>.

With <close every> N, every Nth connection is closed right after its first answer without a word
to the client (no "Connection: close"), as a server or middlebox that drops idle connections.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "..", "testing", "tls-peer"))
from tls_peer import TlsThreadingServer, end_with_parent  # noqa: E402


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder, subject_only=False):
    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN=glisso test {name}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj",
            "/CN=localhost" if subject_only else "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        if not subject_only:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        f.write("basicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    drop_after_answer = False

    def log_message(self, *args):
        pass

    def send_body(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)
        if self.drop_after_answer:
            self.close_connection = True

    def handle_any(self):
        port = self.server.server_address[1]
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.path == "/hello":
            self.send_body(200, b"hello", extra=[("X-Test", "yes")])
        elif self.path == "/echo":
            answer = {"method": self.command, "body": body.decode(), "userAgent": self.headers.get("User-Agent"),
                      "authorization": self.headers.get("Authorization")}
            self.send_body(200, json.dumps(answer).encode(), "application/json")
        elif self.path == "/redirect-https":
            self.send_body(302, b"", extra=[("Location", f"https://127.0.0.1:{port}/hello")])
        elif self.path == "/redirect-http":
            self.send_body(302, b"", extra=[("Location", f"http://127.0.0.1:{port}/hello")])
        elif self.path == "/connections":
            self.send_body(200, str(self.server.stats["accepted"]).encode())
        elif self.path == "/big":
            self.send_body(200, b"x" * (4 << 20))
        elif self.path == "/slow":
            time.sleep(3)
            self.send_body(200, b"late")
        elif self.path == "/open":
            self.send_body(200, str(self.server.stats["open"]).encode())
        elif self.path.startswith("/hold/"):
            # Held until N requests wait here at once.
            self.server.hold(int(self.path.rsplit("/", 1)[1]))
            self.send_body(200, b"held")
        elif self.path == "/trickle":
            # Ten bytes, 0.2 s apart: slow, but never stalled for long.
            self.send_response(200)
            self.send_header("Content-Length", "10")
            self.end_headers()
            for _ in range(10):
                time.sleep(0.2)
                self.wfile.write(b"t")
                self.wfile.flush()
        elif self.path == "/stops":
            # The head and a first piece, then silence with the connection open.
            self.send_response(200)
            self.send_header("Content-Length", "1000")
            self.end_headers()
            self.wfile.write(b"x" * 10)
            self.wfile.flush()
            time.sleep(3600)
        elif self.path.startswith("/huge/"):
            # /huge/<bytes>/<length|close>: that many bytes, with a Content-Length or ended by
            # closing the connection; how far the client let it get is counted for /huge-sent.
            _, _, size, form = self.path.split("/")
            size = int(size)
            self.send_response(200)
            if form == "length":
                self.send_header("Content-Length", str(size))
            else:
                self.send_header("Connection", "close")
                self.close_connection = True
            self.end_headers()
            piece = b"x" * (1 << 20)
            with self.server.lock:
                self.server.stats["huge_sent"] = 0
            while size > 0:
                n = min(size, len(piece))
                self.wfile.write(piece[:n])
                size -= n
                with self.server.lock:
                    self.server.stats["huge_sent"] = self.server.stats.get("huge_sent", 0) + n
        elif self.path == "/not-modified":
            # No body follows a 304, whatever length its head names.
            self.send_response(304)
            self.send_header("Content-Length", str(1 << 30))
            self.end_headers()
        elif self.path == "/huge-sent":
            with self.server.lock:
                sent = self.server.stats.get("huge_sent", 0)
            self.send_body(200, str(sent).encode())
        elif self.path == "/never":
            time.sleep(3600)
        elif self.path == "/missing":
            self.send_body(404, b"no such thing")
        else:
            self.send_body(500, b"unexpected path")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


def main():
    folder = sys.argv[1]
    close_every = int(sys.argv[2]) if len(sys.argv) > 2 else 0
    make_certificates(folder, subject_only=len(sys.argv) > 3 and sys.argv[3] == "subject-only")
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server = TlsThreadingServer(context, Handler, close_every)
    end_with_parent()
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
