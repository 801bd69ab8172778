#!/usr/bin/python3
"""A loopback HTTPS fake of the online service, for tests.

Started by a test (see fake_service.h), it makes its own certificate authority and server
certificate with openssl in the given folder, listens on 127.0.0.1 at a port the system picks
and prints one JSON line: {"port": P, "control_port": C, "ca": "<path of the CA's PEM file>"}.

HTTPS port (the service): canned routes first (set through the control port), then the
built-in browser sign-in:
  GET  /auth/launcher?port=&state=&code_challenge=   302 to http://127.0.0.1:<port>/callback
                                                     with the state and a fresh code
  POST /auth/launcher/token {code, code_verifier}    200 with the user document when the code
                                                     is known and SHA-256(verifier) matches its
                                                     challenge (S256), else 400
Every request on it is recorded, and so is every accepted TLS connection.

Control port (plain HTTP, same host): POST /routes (a JSON list of routes, added in front),
POST /reset, PUT /user-document (the raw answer of the token exchange), GET /sign-in?<query of
the sign-in address> (what GET /auth/launcher does, without a browser: the callback address as
a JSON text), GET /requests,
GET /connections, GET /plain-requests (requests that reached the control port on other paths,
for tests that a client never falls back to plain http).

A route: {"method", "path" (without query), "status", "headers": {..}, "body" (text) or
"body_file" (a path read at request time), "chunked" (bool: no Content-Length, the body in
chunks; "chunk_size" bytes each, five chunks when absent, with "chunk_delay" seconds before each
chunk after the first), "times" (how often it answers before it is dropped; absent: always)}.

The process ends when its parent goes away or after --lifetime seconds.
"""
import argparse
import base64
import hashlib
import http.server
import json
import os
import secrets
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse

LOCK = threading.Lock()
ROUTES = []
REQUESTS = []
PLAIN_REQUESTS = []
CHALLENGES = {}
STATE = {"connections": 0, "user_document": '{"uid":"u1","displayName":"Player","connectCode":"PLYR#123","playKey":"pk-secret","latestVersion":"1.0.0"}'}


def make_certificates(folder, subject_only=None):
    """A test authority and a server certificate for 127.0.0.1 and localhost; with `subject_only`,
    a certificate that names that host in its common name alone (no alternative names)."""
    def run(*args):
        subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    ca_key, ca = os.path.join(folder, "ca.key"), os.path.join(folder, "ca.pem")
    key, csr, cert = (os.path.join(folder, n) for n in ("server.key", "server.csr", "server.pem"))
    ext = os.path.join(folder, "server.ext")
    with open(ext, "w") as f:
        if not subject_only:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
        f.write("basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n")
    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", ca_key, "-out", ca, "-days", "2", "-subj", "/CN=Glisso Test CA",
        "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", key, "-out", csr, "-subj", "/CN=" + (subject_only or "127.0.0.1"))
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def sign_in_redirect(query):
    """Signs the player in at once: a fresh code for the challenge, and the launcher's callback."""
    q = urllib.parse.parse_qs(query)
    code = secrets.token_urlsafe(16)
    with LOCK:
        CHALLENGES[code] = q.get("code_challenge", [""])[0]
    return "http://127.0.0.1:%s/callback?%s" % (
        q.get("port", ["0"])[0], urllib.parse.urlencode({"state": q.get("state", [""])[0], "code": code}))


def b64url(data):
    return base64.urlsafe_b64encode(data).rstrip(b"=").decode()


class Service(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        url = urllib.parse.urlsplit(self.path)
        with LOCK:
            REQUESTS.append({"method": self.command, "path": self.path,
                             "headers": {k.lower(): v for k, v in self.headers.items()},
                             "body": body.decode("utf-8", "replace")})
            route = None
            for r in ROUTES:
                if r.get("method", "GET") == self.command and r["path"] == url.path:
                    route = r
                    break
            if route is not None and "times" in route:
                route["times"] -= 1
                if route["times"] <= 0:
                    ROUTES.remove(route)
        if route is not None:
            return self.answer_route(route)
        if self.command == "GET" and url.path == "/auth/launcher":
            return self.send_plain(302, b"", {"Location": sign_in_redirect(url.query)})
        if self.command == "POST" and url.path == "/auth/launcher/token":
            try:
                req = json.loads(body)
                code, verifier = req["code"], req["code_verifier"]
            except (ValueError, KeyError, TypeError):
                return self.send_plain(400, b'{"error":"bad_request"}')
            with LOCK:
                challenge = CHALLENGES.pop(code, None)
                doc = STATE["user_document"]
            if challenge is None or b64url(hashlib.sha256(verifier.encode()).digest()) != challenge:
                return self.send_plain(400, b'{"error":"invalid_grant"}')
            return self.send_plain(200, doc.encode(), {"Content-Type": "application/json"})
        return self.send_plain(404, b'{"error":"not_found"}')

    def answer_route(self, route):
        if "body_file" in route:
            with open(route["body_file"], "rb") as f:
                body = f.read()
        else:
            body = route.get("body", "").encode()
        headers = route.get("headers", {})
        if route.get("chunked"):
            self.send_response(route.get("status", 200))
            for k, v in headers.items():
                self.send_header(k, v)
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            step = route.get("chunk_size") or max(1, len(body) // 5)
            for i in range(0, len(body), step):
                if i and route.get("chunk_delay"):
                    time.sleep(route["chunk_delay"])
                piece = body[i:i + step]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(piece), piece))
                self.wfile.flush()
            self.wfile.write(b"0\r\n\r\n")
            return
        self.send_plain(route.get("status", 200), body, headers)

    def send_plain(self, status, body, headers=None):
        self.send_response(status)
        for k, v in (headers or {}).items():
            self.send_header(k, v)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if self.command != "HEAD":
            self.wfile.write(body)

    do_GET = do_POST = do_PUT = do_DELETE = do_PATCH = do_HEAD = handle_any


class Control(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def reply(self, value):
        data = json.dumps(value).encode()
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(len(data)))
        self.end_headers()
        self.wfile.write(data)

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        if self.command == "GET" and self.path.startswith("/sign-in?"):
            return self.reply(sign_in_redirect(self.path.split("?", 1)[1]))
        with LOCK:
            if self.command == "POST" and self.path == "/routes":
                ROUTES[0:0] = json.loads(body)
                return self.reply(True)
            if self.command == "POST" and self.path == "/reset":
                ROUTES.clear(); REQUESTS.clear(); PLAIN_REQUESTS.clear(); CHALLENGES.clear()
                STATE["connections"] = 0
                return self.reply(True)
            if self.command == "PUT" and self.path == "/user-document":
                STATE["user_document"] = body.decode()
                return self.reply(True)
            if self.command == "GET" and self.path == "/requests":
                return self.reply(REQUESTS)
            if self.command == "GET" and self.path == "/connections":
                return self.reply(STATE["connections"])
            if self.command == "GET" and self.path == "/plain-requests":
                return self.reply(PLAIN_REQUESTS)
            PLAIN_REQUESTS.append({"method": self.command, "path": self.path})
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()

    do_GET = do_POST = do_PUT = do_DELETE = handle_any


class TlsServer(http.server.ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, addr, handler, context):
        super().__init__(addr, handler)
        self.context = context

    def get_request(self):
        sock, addr = self.socket.accept()
        with LOCK:
            STATE["connections"] += 1
        return self.context.wrap_socket(sock, server_side=True, do_handshake_on_connect=False), addr

    def finish_request(self, request, client_address):
        try:
            request.do_handshake()
        except (ssl.SSLError, OSError):
            return
        super().finish_request(request, client_address)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--lifetime", type=float, default=600)
    args = ap.parse_args()
    ca, cert, key = make_certificates(args.dir)
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    service = TlsServer(("127.0.0.1", 0), Service, ctx)
    control = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Control)
    control.daemon_threads = True
    for srv in (service, control):
        threading.Thread(target=srv.serve_forever, daemon=True).start()
    sys.stdout.write(json.dumps({"port": service.server_address[1], "control_port": control.server_address[1],
                                 "ca": ca}) + "\n")
    sys.stdout.flush()
    parent = os.getppid()
    end = time.monotonic() + args.lifetime
    while os.getppid() == parent and time.monotonic() < end:
        time.sleep(0.2)


if __name__ == "__main__":
    main()
