#!/usr/bin/python3
"""Python's zipfile as a reader that stays up: the differential fuzzer asks it, one JSON line at a
time on standard input, to unpack an archive into a folder ({"op": "extract", "archive": path,
"into": path}), to list its names ({"op": "list", "archive": path}) or to read each entry's bytes
({"op": "entries", "archive": path}), and reads one JSON line back: {"ok": bool, "output": the
error's text, "names": each name's bytes as a file name, in hex, "entries": for each entry in
directory order [is a folder, bytes read by its declared size (-1: an error), bytes its stored data or
whole deflate stream gives (-1: an error)]}. The same calls as `zipfile.ZipFile(archive).extractall(into)`,
`.namelist()` and `.read(info)` for every entry (folders too), and a reading of each entry's data as
readers that go by the stream and write every entry's bytes (a folder's among them) take it,
without a fresh interpreter (and its imports) for every archive."""
import json
import os
import struct
import sys
import zipfile
import zlib


def stream_length(f, info):
    """The bytes of the entry's data as a streaming reader takes them: stored data as it lies,
    deflate data inflated to the end of its stream, whatever the sizes declare."""
    f.seek(info.header_offset + 26)
    name_len, extra_len = struct.unpack("<HH", f.read(4))
    f.seek(info.header_offset + 30 + name_len + extra_len)
    raw = f.read(info.compress_size)
    if info.compress_type == zipfile.ZIP_STORED:
        return len(raw)
    if info.compress_type != zipfile.ZIP_DEFLATED:
        return -1
    try:
        return len(zlib.decompressobj(-15).decompress(raw))
    except zlib.error:
        return -1


def entries(z, archive):
    out = []
    with open(archive, "rb") as f:
        for info in z.infolist():
            try:
                read = len(z.read(info))
            except Exception:  # every failure of the reader is its answer
                read = -1
            out.append([info.is_dir(), read, stream_length(f, info)])
    return out

for line in sys.stdin:
    request = json.loads(line)
    answer = {"ok": True, "output": "", "names": [], "entries": []}
    try:
        with zipfile.ZipFile(request["archive"]) as z:
            if request["op"] == "extract":
                z.extractall(request["into"])
            elif request["op"] == "entries":
                answer["entries"] = entries(z, request["archive"])
            else:
                answer["names"] = [os.fsencode(n).hex() for n in z.namelist()]
    except Exception as e:  # every failure of the reader is its answer
        answer = {"ok": False, "output": f"{type(e).__name__}: {e}", "names": [], "entries": []}
    sys.stdout.write(json.dumps(answer) + "\n")
    sys.stdout.flush()
