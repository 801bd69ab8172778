#!/usr/bin/python3
"""Python's zipfile as a reader that stays up: the differential fuzzer asks it, one JSON line at a
time on standard input, to unpack an archive into a folder ({"op": "extract", "archive": path,
"into": path}) or to list its names ({"op": "list", "archive": path}), and reads one JSON line back:
{"ok": bool, "output": the error's text, "names": each name's bytes as a file name, in hex}. The
same calls as `zipfile.ZipFile(archive).extractall(into)` and `.namelist()`, without a fresh
interpreter (and its imports) for every archive."""
import json
import os
import sys
import zipfile

for line in sys.stdin:
    request = json.loads(line)
    answer = {"ok": True, "output": "", "names": []}
    try:
        with zipfile.ZipFile(request["archive"]) as z:
            if request["op"] == "extract":
                z.extractall(request["into"])
            else:
                answer["names"] = [os.fsencode(n).hex() for n in z.namelist()]
    except Exception as e:  # every failure of the reader is its answer
        answer = {"ok": False, "output": f"{type(e).__name__}: {e}", "names": []}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
