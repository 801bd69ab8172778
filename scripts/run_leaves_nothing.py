#!/usr/bin/python3
"""Whether the README's run command leaves a process of its own behind.

  run_leaves_nothing.py LAUNCHER [--unwrapped]

Starts LAUNCHER the way scripts/run.sh does (through scripts/launch-in-session.sh; with
--unwrapped directly, as run.sh did before) from an environment without a session bus, over a
data folder of its own, on the X display of the caller. Once its window is shown and the
accessibility bus it asks for is up, the launcher is ended, and every process started on its
behalf (known by a mark in the environment they inherit) must end with it. Prints what is left
and exits 1 when something is; 0 when nothing is.
"""
import os
import secrets
import signal
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
BOUND = 120  # seconds: far above a start of the sanitizer build on a loaded machine


def marked(mark):
    """pid -> command line of every process whose environment carries the mark."""
    found = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/environ", "rb") as f:
                if mark.encode() not in f.read().split(b"\0"):
                    continue
            with open(f"/proc/{entry}/cmdline", "rb") as f:
                found[int(entry)] = f.read().replace(b"\0", b" ").decode(errors="replace").strip()
        except OSError:
            continue
    return {pid: cmd for pid, cmd in found.items() if cmd}  # a zombie has no command line


def until(what, condition):
    deadline = time.monotonic() + BOUND
    while time.monotonic() < deadline:
        value = condition()
        if value:
            return value
        time.sleep(0.1)
    sys.exit(f"gave up after {BOUND} s waiting for {what}")


def main():
    launcher = os.path.abspath(sys.argv[1])
    unwrapped = "--unwrapped" in sys.argv[2:]
    token = secrets.token_hex(8)
    mark = f"KORVEL_RUN_MARK={token}"
    with tempfile.TemporaryDirectory() as home:
        env = {k: v for k, v in os.environ.items() if not k.startswith("DBUS_") and k != "AT_SPI_BUS_ADDRESS"}
        env.update(KORVEL_RUN_MARK=token, HOME=home, XDG_DATA_HOME=os.path.join(home, "data"),
                   XDG_RUNTIME_DIR=home)
        command = [launcher] if unwrapped else ["bash", os.path.join(HERE, "launch-in-session.sh"), launcher]
        started = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                                   start_new_session=True)
        try:
            pid = until("the launcher's process", lambda: next(
                (p for p, cmd in marked(mark).items() if cmd.split(" ")[0] == launcher), None))
            until("the launcher's window", lambda: subprocess.run(
                ["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True).returncode == 0)
            until("the accessibility registry", lambda: any(
                "at-spi2-registryd" in cmd for cmd in marked(mark).values()))
            os.kill(pid, signal.SIGTERM)
            started.wait(timeout=BOUND)
        finally:
            if started.poll() is None:
                started.kill()
        # What the launcher's end ends goes within moments on a quiet machine, but each link of the
        # chain (session bus, accessibility bus, registry) notices its peer gone only when it is
        # given the processor; what is still there far above a starved machine's time stays.
        deadline = time.monotonic() + 10 * BOUND
        left = marked(mark)
        while left and time.monotonic() < deadline:
            time.sleep(0.2)
            left = marked(mark)
        for p, cmd in sorted(left.items()):
            print(f"left behind: {p} {cmd}")
            os.kill(p, signal.SIGKILL)
        print("nothing left behind" if not left else f"{len(left)} processes left behind")
        return 1 if left else 0


if __name__ == "__main__":
    sys.exit(main())
