"""HTTPS peer for the HTTP client's tests, on 127.0.0.1 only.

Usage: http_client_test_server.py <folder>
Makes a test certificate authority (and a second, unrelated one) with openssl in <folder>, signs
a certificate for 127.0.0.1, listens on a free port and prints "port <n>" on stdout. It writes
ca.pem (the authority of the server) and other-ca.pem (one that signed nothing) in <folder>.
"""

import http.server
import json
import os
import ssl
import subprocess
import sys
import threading
import time


def openssl(*args, cwd):
    subprocess.run(["openssl", *args], cwd=cwd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_certificates(folder):
    for name in ("ca", "other-ca"):
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", f"{name}.key", "-out", f"{name}.pem", "-days", "2", "-subj", f"/CN=glisso test {name}",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
                cwd=folder)
    openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
            "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1", cwd=folder)
    with open(os.path.join(folder, "server.ext"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n")
    openssl("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
            "-out", "server.pem", "-days", "2", "-extfile", "server.ext", cwd=folder)


connections = 0
connections_lock = threading.Lock()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def setup(self):
        global connections
        with connections_lock:
            connections += 1
        super().setup()

    def send_body(self, status, body, content_type="text/plain", extra=()):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in extra:
            self.send_header(name, value)
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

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
            self.send_body(200, str(connections).encode())
        elif self.path == "/big":
            self.send_body(200, b"x" * (4 << 20))
        elif self.path == "/slow":
            time.sleep(3)
            self.send_body(200, b"late")
        elif self.path == "/missing":
            self.send_body(404, b"no such thing")
        else:
            self.send_body(500, b"unexpected path")

    do_GET = do_POST = do_PUT = do_DELETE = do_HEAD = handle_any


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def handle_error(self, request, client_address):
        pass  # clients that stop reading early are part of the tests


def main():
    folder = sys.argv[1]
    make_certificates(folder)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(folder, "server.pem"), os.path.join(folder, "server.key"))
    server = Server(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    main()
