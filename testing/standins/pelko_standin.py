#!/usr/bin/python3
"""Stand-in for Pelko's Python interpreter, installed as pelko/python/python.exe.

It records how it was started (command line, working folder, environment, open descriptors,
session, signal state) into record.json beside itself, then plays the scenario that the test
wrote into scenario.json beside itself. Without a scenario it plays a short, well-behaved run,
which is what the demo practice bundle shows.

Scenario: {"steps": [step, ...]}, each step one of
  {"out": text} / {"err": text}            write the text (UTF-8) to stdout / stderr
  {"out_hex": hex} / {"err_hex": hex}      write raw bytes (hexadecimal)
  {"lines": n, "fmt": text, "to": "out"}   write n lines, fmt with "{}" replaced by 1..n
  {"sleep": seconds}
  {"wait_for": path}                       wait until the file exists (at most 60 s)
  {"grandchild": {"sleep": s, "out": text}} fork a process that keeps stdout open, sleeps,
                                           writes the text and exits
  {"exit": code}                           end with this exit code
  {"kill": signal}                         end by this signal (e.g. 9)
The run ends with exit code 0 after the last step.
"""
import json
import os
import signal
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def write_json_atomic(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1, ensure_ascii=True)
    os.replace(tmp, path)


def open_descriptors():
    fds = {}
    listing = "/proc/self/fd"
    names = os.listdir(listing)
    for name in names:
        try:
            target = os.readlink(os.path.join(listing, name))
        except OSError:
            continue  # the descriptor of the listing itself, already closed
        fds[name] = target
    return fds


def status_masks():
    masks = {}
    with open("/proc/self/status", encoding="ascii") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in ("SigBlk", "SigIgn"):
                masks[key] = value.strip()
    return masks


def record(path):
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = f.read().split(b"\0")[:-1]
    fds = open_descriptors()
    value = {
        "pid": os.getpid(),
        "cmdline": [a.decode("utf-8", "surrogateescape") for a in cmdline],
        "cwd": os.getcwd(),
        "env": dict(os.environ),
        "fds": fds,
        "sid": os.getsid(0),
        "pgid": os.getpgid(0),
        "masks": status_masks(),
        "stdin": os.readlink("/proc/self/fd/0") if "0" in fds else None,
    }
    write_json_atomic(path, value)


def write(fd, data):
    while data:
        n = os.write(fd, data)
        data = data[n:]


DEMO = {"steps": [
    {"out": "Pelko stand-in: practice demo\n"},
    {"out": "STATUS starting\n"},
    {"sleep": 0.5},
    {"out": "STATUS dolphin\n"},
    {"sleep": 3},
    {"out": "Practice finished\n"},
]}


def play(scenario):
    for step in scenario.get("steps", []):
        if "out" in step and "lines" not in step and "grandchild" not in step:
            write(1, step["out"].encode("utf-8", "surrogateescape"))
        if "err" in step:
            write(2, step["err"].encode("utf-8", "surrogateescape"))
        if "out_hex" in step:
            write(1, bytes.fromhex(step["out_hex"]))
        if "err_hex" in step:
            write(2, bytes.fromhex(step["err_hex"]))
        if "lines" in step:
            fd = 2 if step.get("to") == "err" else 1
            text = "".join(step["fmt"].replace("{}", str(i)) for i in range(1, step["lines"] + 1))
            write(fd, text.encode("utf-8"))
        if "sleep" in step and "grandchild" not in step:
            time.sleep(step["sleep"])
        if "wait_for" in step:
            deadline = time.monotonic() + 60
            while not os.path.exists(step["wait_for"]) and time.monotonic() < deadline:
                time.sleep(0.01)
        if "grandchild" in step:
            g = step["grandchild"]
            if os.fork() == 0:
                time.sleep(g.get("sleep", 1))
                write(1, g.get("out", "").encode("utf-8"))
                os._exit(0)
        if "exit" in step:
            os._exit(step["exit"])
        if "kill" in step:
            os.kill(os.getpid(), step["kill"])
            time.sleep(10)
    os._exit(0)


def main():
    record(os.path.join(HERE, "record.json"))
    scenario_path = os.path.join(HERE, "scenario.json")
    if os.path.exists(scenario_path):
        with open(scenario_path, encoding="utf-8") as f:
            scenario = json.load(f)
    else:
        scenario = DEMO
    play(scenario)


if __name__ == "__main__":
    main()
