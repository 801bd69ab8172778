#!/usr/bin/python3
"""A loopback HTTPS server for the installation's download tests.

Usage: download_server.py DIR

Makes a test CA and a certificate for 127.0.0.1 in DIR (DIR/ca.pem), listens on 127.0.0.1 at a
port the system picks and prints {"port": N} on one line. Before each request the test writes
DIR/plan.json; the server reads it per request:

  {"<path>": {"status": int, "headers": {name: value}, "etag_latin1": str (an ETag header sent
              byte for byte as Latin-1), "body_file": path, "body": str,
              "length": "exact" | "none" | "short"  (no Content-Length: the connection's end
              delimits the body; short: announces one byte more than it sends),
              "chunk": int (bytes per write, each write its own TLS record),
              "delay": float (seconds between two chunks),
              "stall_after": int (after this many bytes nothing more is sent for a minute)}}

Every request is appended to DIR/requests.jsonl as {"method", "path", "headers"}. The server
ends when its standard input closes, so that it never outlives the test that started it.
"""
import http.server
import json
import time
import os
import ssl
import subprocess
import sys
import threading

DIR = sys.argv[1]


def make_certificates():
    def run(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, cwd=DIR)

    run("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=install test CA")
    run("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
        "-keyout", "server.key", "-out", "server.csr", "-subj", "/CN=127.0.0.1")
    with open(os.path.join(DIR, "ext.cnf"), "w") as f:
        f.write("subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("x509", "-req", "-in", "server.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "server.pem", "-days", "2", "-extfile", "ext.cnf")


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.0"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(DIR, "requests.jsonl"), "a") as f:
            f.write(json.dumps({"method": "GET", "path": self.path,
                                "headers": {k.lower(): v for k, v in self.headers.items()}}) + "\n")
        with open(os.path.join(DIR, "plan.json")) as f:
            plan = json.load(f).get(self.path)
        if plan is None:
            plan = {"status": 404, "body": "not found"}
        if "body_file" in plan:
            with open(plan["body_file"], "rb") as f:
                body = f.read()
        else:
            body = plan.get("body", "").encode()
        self.send_response(plan.get("status", 200))
        for name, value in plan.get("headers", {}).items():
            self.send_header(name, value)
        if "etag_latin1" in plan:
            self._headers_buffer.append(b"ETag: " + plan["etag_latin1"].encode("latin-1") + b"\r\n")
        length = plan.get("length", "exact")
        if length == "exact":
            self.send_header("Content-Length", str(len(body)))
        elif length == "short":
            self.send_header("Content-Length", str(len(body) + 1))
        self.end_headers()
        chunk = plan.get("chunk", 65536)
        delay = plan.get("delay", 0)  # seconds between chunks: a slow server
        if "stall_after" in plan:
            self.wfile.write(body[:plan["stall_after"]])
            self.wfile.flush()
            time.sleep(60)
            return
        for i in range(0, len(body), chunk):
            if delay and i:
                self.wfile.flush()
                time.sleep(delay)
            self.wfile.write(body[i:i + chunk])


def main():
    make_certificates()
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(os.path.join(DIR, "server.pem"), os.path.join(DIR, "server.key"))
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
    server.socket = context.wrap_socket(server.socket, server_side=True)
    print(json.dumps({"port": server.server_address[1]}), flush=True)
    threading.Thread(target=lambda: (sys.stdin.read(), os._exit(0)), daemon=True).start()
    server.serve_forever()


main()
