#!/usr/bin/env python3
"""Loopback HTTPS stand-in for the online service, for the service client's tests.

    https_fake.py --cert server.pem --key server.key --routes routes.json [--close-every N]

Listens on 127.0.0.1 at a port the system picks, prints "port N" on stdout, then serves HTTP/1.1
with keep-alive until it gets SIGTERM. Every connection is a TLS connection wrapped in its own
thread, so a client that stalls one connection stalls nothing else.

routes.json maps a path (with its query) to an answer: {"status": 200, "body": "...",
"body_hex": "...", "content_type": "application/json", "delay_ms": 0}, or to a list of answers
given in turn, the last one repeated (the nth request to the path that /__requests lists got
the nth answer). Built-in paths:
  /__echo…  (any path starting so) answers the request itself as JSON: method, path, headers (a
            list of pairs), body
  /__stats  answers {"accepted": connections that completed a handshake, "open": still open}
  /__hold/N holds each request until N requests wait at once, then answers all with the counts
            of /__stats
  /__stall… (any path starting so) reads the request and never answers
  /__trickle/N  answers N body bytes, one every 50 ms
  /__big/N  answers N body bytes at once
  /__cut    announces 1000 body bytes, sends 100 and closes the connection
  /__status_stall  sends the head of a 500 answer with a 1 MB body, then never the body
  /__requests answers the requests to routed paths so far: a list of {"method", "path", "body",
            "body_hex", "headers"} (body as UTF-8 with replacements, body_hex the exact bytes)

A route's answer may also name extra response headers: "headers": {"Location": "..."}, and
"hold": N, which holds each request to its path until N of them wait at once (answered 503 when
they never do, within ten minutes). In a
route's body and headers, "@HOST@" stands for the request's Host header (addresses that point
back at this server, whose port is known only once it runs).

--close-every N: every Nth connection is closed right after its first answer, without telling
the client (no "Connection: close"), as a server or a middlebox that drops idle connections.
"""
import argparse
import json
import os
import signal
import socket
import ssl
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "testing", "tls-peer"))
from tls_peer import TlsThreadingServer, end_with_parent  # noqa: E402

lock = threading.Condition()  # the server's counts and the tables below
served = {}  # path -> answers given from a list route
requests = []


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    drop_after_answer = False

    def log_message(self, *args):
        pass

    def do_GET(self):
        self.answer()

    def do_POST(self):
        self.answer()

    def do_PUT(self):
        self.answer()

    def head(self, status, length, content_type="application/octet-stream"):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(length))
        self.end_headers()

    def send(self, status, body, content_type="application/json", extra_headers=None):
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        self.send_header("Content-Length", str(len(body)))
        for name, value in (extra_headers or {}).items():
            self.send_header(name, value)
        self.end_headers()
        self.wfile.write(body)
        self.wfile.flush()
        if self.drop_after_answer:
            self.close_connection = True

    def counts(self):
        with lock:
            return json.dumps(self.server.stats).encode()

    def answer(self):
        length = int(self.headers.get("Content-Length", "0") or 0)
        body = self.rfile.read(length) if length else b""
        path = self.path
        if path.startswith("/__echo"):
            echo = {
                "method": self.command,
                "path": path,
                # Header bytes as sent (http.server reads them as Latin-1).
                "headers": [[k, v.encode("latin-1", "replace").decode("utf-8", "replace")]
                            for k, v in self.headers.items()],
                "body": body.decode("utf-8", "replace"),
            }
            self.send(200, json.dumps(echo).encode())
            return
        if path == "/__stats":
            self.send(200, self.counts())
            return
        if path.startswith("/__hold/"):
            self.server.hold(int(path.rsplit("/", 1)[1]))
            time.sleep(0.1)
            self.send(200, self.counts())
            return
        if path.startswith("/__stall"):
            time.sleep(3600)
            return
        if path.startswith("/__trickle/"):
            count = int(path.rsplit("/", 1)[1])
            self.head(200, count)
            for _ in range(count):
                self.wfile.write(b"x")
                self.wfile.flush()
                time.sleep(0.05)
            return
        if path.startswith("/__big/"):
            count = int(path.rsplit("/", 1)[1])
            self.head(200, count)
            chunk = b"x" * 65536
            while count > 0:
                self.wfile.write(chunk[:count])
                count -= len(chunk)
            self.wfile.flush()
            return
        if path == "/__cut":
            self.head(200, 1000)
            self.wfile.write(b"x" * 100)
            self.wfile.flush()
            self.close_connection = True
            return
        if path == "/__status_stall":
            self.head(500, 1000000)
            self.wfile.flush()
            time.sleep(3600)
            return
        if path == "/__requests":
            with lock:
                self.send(200, json.dumps(requests).encode())
            return
        route = self.server.routes.get(path)
        # Noted and given its turn at once, so the nth request to a path (in /__requests) is the
        # one that got the nth answer of its list, also when requests arrive side by side.
        with lock:
            requests.append({"method": self.command, "path": path, "body": body.decode("utf-8", "replace"),
                             "body_hex": body.hex(), "headers": [[k, v] for k, v in self.headers.items()]})
            if isinstance(route, list):
                turn = served.get(path, 0)
                served[path] = turn + 1
                route = route[min(turn, len(route) - 1)] if route else None
        if route is None:
            self.send(404, b'{"error":"no route"}')
            return
        if route.get("delay_ms"):
            time.sleep(route["delay_ms"] / 1000)
        if route.get("hold") and not self.server.hold(route["hold"], key=path):
            self.send(503, b'{"error":"the requests did not come side by side"}')
            return
        if "body_hex" in route:
            data = bytes.fromhex(route["body_hex"])
        else:
            data = route.get("body", "").encode()
        host = self.headers.get("Host", "")
        data = data.replace(b"@HOST@", host.encode())
        headers = {k: v.replace("@HOST@", host) for k, v in (route.get("headers") or {}).items()}
        self.send(route.get("status", 200), data, route.get("content_type", "application/json"), headers)


class Server(TlsThreadingServer):
    def __init__(self, context, routes, close_every):
        super().__init__(context, Handler, close_every, lock)
        self.routes = routes


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--close-every", type=int, default=0)
    args = parser.parse_args()
    with open(args.routes, encoding="utf-8") as f:
        routes = json.load(f)
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    signal.signal(signal.SIGTERM, lambda *_: os._exit(0))
    end_with_parent()
    server = Server(context, routes, args.close_every)
    print(f"port {server.server_address[1]}", flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
