#!/usr/bin/python3
"""Stand-in for the emulator, installed as dolphin/Glisso_Dolphin.exe.

It records its command line, working folder, open descriptors and a copy of
User/Config/Logger.ini (base64, or null when missing) into record.json beside itself, then
waits as control.json beside itself says and exits:
  {"wait_for": path, "exit": code}   wait until the file exists (at most 60 s), exit with code
  {"sleep": seconds, "exit": code}
Without control.json it stays open for two seconds and exits 0 (the demo bundle).
"""
import base64
import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))


def write_json_atomic(path, value):
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8") as f:
        json.dump(value, f, indent=1)
    os.replace(tmp, path)


def main():
    with open("/proc/self/cmdline", "rb") as f:
        cmdline = [a.decode("utf-8", "surrogateescape") for a in f.read().split(b"\0")[:-1]]
    logger = os.path.join(HERE, "User", "Config", "Logger.ini")
    try:
        with open(logger, "rb") as f:
            logger_b64 = base64.b64encode(f.read()).decode("ascii")
    except FileNotFoundError:
        logger_b64 = None
    fds = {}
    for name in os.listdir("/proc/self/fd"):
        try:
            fds[name] = os.readlink(os.path.join("/proc/self/fd", name))
        except OSError:
            pass
    write_json_atomic(os.path.join(HERE, "record.json"), {
        "pid": os.getpid(),
        "cmdline": cmdline,
        "cwd": os.getcwd(),
        "fds": fds,
        "logger_ini_b64": logger_b64,
    })
    control = {"sleep": 2, "exit": 0}
    control_path = os.path.join(HERE, "control.json")
    if os.path.exists(control_path):
        with open(control_path, encoding="utf-8") as f:
            control = json.load(f)
    if "wait_for" in control:
        deadline = time.monotonic() + 60
        while not os.path.exists(control["wait_for"]) and time.monotonic() < deadline:
            time.sleep(0.01)
    if "sleep" in control:
        time.sleep(control["sleep"])
    sys.stdout.flush()
    os._exit(control.get("exit", 0))


if __name__ == "__main__":
    main()
