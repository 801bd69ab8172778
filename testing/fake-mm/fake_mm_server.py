#!/usr/bin/python3
"""A loopback fake of the matchmaking queue (WebSocket), for tests.

Started by a test (see fake_mm_server.h) with a scenario file; listens on 127.0.0.1 at a port the
system picks, plain or TLS (--tls: its own certificate authority, made with openssl in --dir;
--tls-subject-only NAME: a certificate naming NAME in its common name alone), and prints one JSON line: {"port": P, "ca": "<CA PEM path or empty>"}.

The scenario is {"connections": [script, script, ...]}: the n-th connection that reaches the server
runs the n-th script (the last one again for every later connection). A script is a list of steps:
  {"reject": 503}               refuse the WebSocket handshake with that HTTP status (any request,
                                also a plain HTTP one: {"reject": 200} answers it)
  {"trickle_ms": 200}           (first step only) accept TCP, then send the handshake answer one
                                byte per interval, for ever
  {"wait": "join"}              wait for the next client message whose type is "join"
  {"send": "<text>"}            one text frame
  {"send_binary": "<hex>"}      one binary frame
  {"send_size": n}              one text frame of n bytes
  {"ping": true}                a WebSocket ping frame
  {"sleep_ms": n}
  {"close": code, "reason": ""} close with that code (no code: a close frame without one)
  {"drop": true}                end the TCP connection without a close frame (once what was sent
                                before has left for the client)
  {"pause_reading": true}       stop reading from the socket (the client's writes back up)
After the last step the connection stays open, reading, until the client goes.

The transcript (--transcript) gets one JSON line per event, flushed at once:
  {"t": ms since start, "conn": n, "event": "open" | "message" | "closed" | "rejected",
   "text": <message text>, "code": <close code the client sent>}

The process ends when its parent goes away or after --lifetime seconds.
"""
import argparse
import asyncio
import http
import json
import os
import ssl
import sys
import time

import websockets

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "fake-service"))
from fake_service import make_certificates  # noqa: E402

START = time.monotonic()
SCRIPTS = []
STATE = {"next": 0}
TRANSCRIPT = None


def note(**event):
    event["t"] = round((time.monotonic() - START) * 1000, 1)
    TRANSCRIPT.write(json.dumps(event) + "\n")
    TRANSCRIPT.flush()


def take_script():
    n = STATE["next"]
    STATE["next"] += 1
    return n, SCRIPTS[min(n, len(SCRIPTS) - 1)]


PENDING = []


async def process_request(path, headers):
    n, script = take_script()
    if script and "reject" in script[0]:
        note(conn=n, event="rejected")
        return http.HTTPStatus(script[0]["reject"]), [], b"no\n"
    PENDING.append((n, script))
    return None


async def handler(ws, path=None):
    n, script = PENDING.pop(0)
    note(conn=n, event="open", path=path)
    inbox = asyncio.Queue()

    async def reader():
        try:
            async for message in ws:
                text = message if isinstance(message, str) else message.hex()
                note(conn=n, event="message", text=text)
                await inbox.put(text)
        except websockets.ConnectionClosed:
            pass

    task = asyncio.ensure_future(reader())
    try:
        for step in script:
            if "wait" in step:
                while True:
                    text = await asyncio.wait_for(inbox.get(), step.get("timeout_s", 30))
                    try:
                        if json.loads(text).get("type") == step["wait"]:
                            break
                    except ValueError:
                        pass
            elif "send" in step:
                await ws.send(step["send"])
            elif "send_binary" in step:
                await ws.send(bytes.fromhex(step["send_binary"]))
            elif "send_size" in step:
                await ws.send("x" * step["send_size"])
            elif "ping" in step:
                await ws.ping()
            elif "sleep_ms" in step:
                await asyncio.sleep(step["sleep_ms"] / 1000)
            elif "close" in step:
                if step["close"] is None:
                    # A close frame without a code.
                    await ws.write_close_frame(websockets.frames.Close(1005, ""), b"")
                else:
                    await ws.close(step["close"], step.get("reason", ""))
            elif "drop" in step:
                # What the script sent goes out first: abort() throws away what the transport
                # still holds, and a client slow to read would miss frames sent before the drop.
                while ws.transport.get_write_buffer_size():
                    await asyncio.sleep(0.01)
                ws.transport.abort()
            elif "pause_reading" in step:
                ws.transport.pause_reading()
        await ws.wait_closed()
    except (websockets.ConnectionClosed, asyncio.TimeoutError):
        pass
    finally:
        await ws.wait_closed()
        # Messages that arrived before the close may still sit in the connection's queue: the
        # reader drains them and then ends by itself, so every one is noted before "closed".
        try:
            await asyncio.wait_for(task, 10)
        except asyncio.TimeoutError:
            pass
        note(conn=n, event="closed", code=ws.close_code)


async def trickle(reader, writer, interval):
    """Answers the handshake so slowly that only a deadline on the whole handshake ends it."""
    await reader.readuntil(b"\r\n\r\n")
    answer = b"HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nX-Filler: " + b"a" * 100000
    try:
        for i in range(len(answer)):
            writer.write(answer[i:i + 1])
            await writer.drain()
            await asyncio.sleep(interval)
    except (ConnectionError, OSError):
        pass


async def main():
    global TRANSCRIPT
    ap = argparse.ArgumentParser()
    ap.add_argument("--dir", required=True)
    ap.add_argument("--scenario", required=True)
    ap.add_argument("--transcript", required=True)
    ap.add_argument("--tls", action="store_true")
    ap.add_argument("--tls-subject-only", help="TLS with a certificate naming this host in its common name alone")
    ap.add_argument("--lifetime", type=float, default=300)
    args = ap.parse_args()
    with open(args.scenario) as f:
        SCRIPTS.extend(json.load(f)["connections"])
    TRANSCRIPT = open(args.transcript, "a")

    ctx, ca = None, ""
    if args.tls or args.tls_subject_only:
        ca, cert, key = make_certificates(args.dir, args.tls_subject_only)
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(cert, key)

    first = SCRIPTS[0][0] if SCRIPTS and SCRIPTS[0] else {}
    if "trickle_ms" in first:
        async def on_connect(reader, writer):
            n, _ = take_script()
            note(conn=n, event="open")
            await trickle(reader, writer, first["trickle_ms"] / 1000)
        server = await asyncio.start_server(on_connect, "127.0.0.1", 0, ssl=ctx)
    else:
        server = await websockets.serve(handler, "127.0.0.1", 0, ssl=ctx, process_request=process_request,
                                        max_size=None, ping_interval=None, compression=None)
    port = server.sockets[0].getsockname()[1]
    sys.stdout.write(json.dumps({"port": port, "ca": ca}) + "\n")
    sys.stdout.flush()
    parent = os.getppid()
    end = time.monotonic() + args.lifetime
    while os.getppid() == parent and time.monotonic() < end:
        await asyncio.sleep(0.2)


if __name__ == "__main__":
    asyncio.run(main())
