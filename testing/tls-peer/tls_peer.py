"""What the loopback HTTPS test peers share: a threading HTTP server on 127.0.0.1 that makes each
TLS handshake on the connection's own thread (a client that stalls its handshake holds up nobody
else), counts connections, and can drop every Nth connection after its first answer without a
word to the client; and a watcher that ends the peer when the test process that started it goes.

A handler of such a server reads `drop_after_answer` (a class attribute, False by default) and
sets `close_connection` after an answer when it is true.
"""
import os
import ssl
import threading
import time
from http.server import ThreadingHTTPServer


class TlsThreadingServer(ThreadingHTTPServer):
    daemon_threads = True
    request_queue_size = 128

    def __init__(self, context, handler, close_every=0, lock=None):
        super().__init__(("127.0.0.1", 0), handler)
        self.context = context
        self.close_every = close_every
        # Guards `stats`; a Condition, so that handlers may wait on it too.
        self.lock = lock if lock is not None else threading.Condition()
        self.stats = {"accepted": 0, "open": 0}
        self.holding = {}  # hold(): requests that came for each count
        self.dropping_handler = type("Dropping" + handler.__name__, (handler,), {"drop_after_answer": True})

    def finish_request(self, request, client_address):
        try:
            # Only ends a handshake that a test's client stalled on purpose, on this connection's own
            # thread: 32 handshakes side by side on a machine starved of CPU can take minutes.
            request.settimeout(600)
            tls = self.context.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return  # the client refused our certificate, or went away
        tls.settimeout(None)
        with self.lock:
            self.stats["accepted"] += 1
            self.stats["open"] += 1
            drop = self.close_every > 0 and self.stats["accepted"] % self.close_every == 0
        try:
            (self.dropping_handler if drop else self.RequestHandlerClass)(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass  # clients that stop reading early are part of the tests
        finally:
            with self.lock:
                self.stats["open"] -= 1
            try:
                tls.close()
            except OSError:
                pass

    def handle_error(self, request, client_address):
        pass

    def hold(self, want, seconds=600, key=None):
        """Holds the calling request until `want` requests of its `key` wait here at once; True when
        they did, False when `seconds` passed first. The bound only ends a test that went wrong: a
        starved machine may take many seconds to open `want` connections side by side."""
        key = (key, want)
        deadline = time.monotonic() + seconds
        with self.lock:
            self.holding[key] = self.holding.get(key, 0) + 1
            self.lock.notify_all()
            while self.holding[key] % want != 0:
                left = deadline - time.monotonic()
                if left <= 0:
                    return False
                self.lock.wait(min(left, 0.05))
            return True


def end_with_parent():
    """A test process that dies without ending its peer must not leave the peer behind."""
    parent = os.getppid()

    def watch():
        while os.getppid() == parent:
            time.sleep(0.2)
        os._exit(0)

    threading.Thread(target=watch, daemon=True).start()
