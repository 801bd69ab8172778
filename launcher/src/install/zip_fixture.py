#!/usr/bin/python3
"""Builds a ZIP archive for the installation's tests with Python's own zipfile module.

Usage: zip_fixture.py OUT.zip SPEC.json

SPEC: {"entries": [{"name": str, "data": str, "method": "stored"|"deflate"|"bzip2",
                    "mode": int (Unix st_mode), "dos": bool (made on MS-DOS: no Unix attributes)}],
       "stream": bool      -- written to an unseekable stream: every entry gets a data descriptor
       "zip64": bool       -- ZIP64 extras and ZIP64 end records even for small sizes
       "corrupt": str      -- flip the first data byte of this (stored) entry after writing
       "break_header": str -- spoil the local header signature of this entry after writing
       "pad_to": int       -- an archive comment makes the file exactly this long
       "inconsistent": bool -- local headers ask for a newer version than their central entries
                               (as Info-ZIP's ZIP64 archives do: valid, but libzip's consistency
                               check refuses them)
       "patch_name": [old, new] -- replace the name's bytes (same length) in every header
       "local_name": [name, other] -- the local header of entry `name` names `other` (same length)
       "declare_size": [name, n] -- the central and local headers of entry `name` declare n
                                    uncompressed bytes, whatever the data holds
       "second_directory": bool -- the archive comment holds a second central directory listing
                                   the same entries in reverse order, and an end record for it
}
An entry may give "zeros": int in place of "data": that many NUL bytes.
"""
import io
import json
import struct
import warnings
import os
import sys
import zipfile

METHODS = {"stored": zipfile.ZIP_STORED, "deflate": zipfile.ZIP_DEFLATED, "bzip2": zipfile.ZIP_BZIP2}


class Unseekable(io.RawIOBase):
    def __init__(self, sink):
        self.sink = sink

    def writable(self):
        return True

    def seekable(self):
        return False

    def write(self, b):
        self.sink.write(b)
        return len(b)


def write(out_path, spec, comment):
    if spec.get("zip64"):
        # Lowered limits make zipfile write the ZIP64 forms that only huge archives need.
        zipfile.ZIP64_LIMIT = 1
        zipfile.ZIP_FILECOUNT_LIMIT = 1
    with open(out_path, "wb") as raw:
        target = Unseekable(raw) if spec.get("stream") else raw
        with zipfile.ZipFile(target, "w") as zf:
            for e in spec["entries"]:
                info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 2, 3, 4, 6))
                info.compress_type = METHODS[e.get("method", "deflate")]
                info.create_system = 0 if e.get("dos") else 3
                info.external_attr = (e.get("mode", 0) & 0xFFFF) << 16 | (0x20 if e.get("dos") else 0)
                data = b"\0" * e["zeros"] if "zeros" in e else e.get("data", "").encode("utf-8")
                with zf.open(info, "w", force_zip64=bool(spec.get("zip64"))) as w:
                    w.write(data)
            zf.comment = comment


def local_data_offset(f, info):
    f.seek(info.header_offset + 26)
    name_len = int.from_bytes(f.read(2), "little")
    extra_len = int.from_bytes(f.read(2), "little")
    return info.header_offset + 30 + name_len + extra_len


def patch_local_name(out_path, name, other):
    with zipfile.ZipFile(out_path) as zf:
        info = zf.getinfo(name)
    with open(out_path, "r+b") as f:
        f.seek(info.header_offset + 30)
        f.write(other.encode("utf-8"))


def declare_size(out_path, name, size):
    with zipfile.ZipFile(out_path) as zf:
        info = zf.getinfo(name)
    with open(out_path, "r+b") as f:
        f.seek(info.header_offset + 22)
        f.write(struct.pack("<I", size))
    with open(out_path, "rb") as f:
        data = bytearray(f.read())
    # The central entry: its record follows the local header offset we know.
    pos = data.find(b"PK\x01\x02")
    while pos >= 0:
        name_len = struct.unpack_from("<H", data, pos + 28)[0]
        if bytes(data[pos + 46:pos + 46 + name_len]) == name.encode("utf-8"):
            struct.pack_into("<I", data, pos + 24, size)
        pos = data.find(b"PK\x01\x02", pos + 4)
    with open(out_path, "wb") as f:
        f.write(data)


def add_second_directory(out_path):
    """Appends, as the archive comment, the directory's records in reverse order and an end
    record that points at them: a reader searching the end record from the file's end finds
    this one, a reader that takes the first one finds the original."""
    with open(out_path, "rb") as f:
        data = bytearray(f.read())
    end = data.rfind(b"PK\x05\x06")
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    records, pos = [], cd_offset
    for _ in range(count):
        n, x, c = struct.unpack_from("<HHH", data, pos + 28)
        records.append(bytes(data[pos:pos + 46 + n + x + c]))
        pos += 46 + n + x + c
    second = b"".join(reversed(records))
    second_end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, len(second), len(data), 0)
    comment = second + second_end
    struct.pack_into("<H", data, end + 20, len(comment))
    with open(out_path, "wb") as f:
        f.write(data + comment)


def main():
    warnings.simplefilter("ignore")  # duplicate names are written on purpose
    out_path, spec_path = sys.argv[1], sys.argv[2]
    with open(spec_path, encoding="utf-8") as f:
        spec = json.load(f)
    write(out_path, spec, b"")
    if spec.get("pad_to"):
        write(out_path, spec, b"#" * (spec["pad_to"] - os.path.getsize(out_path)))
    if spec.get("inconsistent"):
        with zipfile.ZipFile(out_path) as zf:
            offsets = [info.header_offset for info in zf.infolist()]
        with open(out_path, "r+b") as f:
            for off in offsets:
                f.seek(off + 4)
                f.write((63).to_bytes(2, "little"))
    if spec.get("patch_name"):
        old, new = (n.encode("utf-8") for n in spec["patch_name"])
        with open(out_path, "rb") as f:
            data = f.read()
        with open(out_path, "wb") as f:
            f.write(data.replace(old, new))
    if spec.get("local_name"):
        patch_local_name(out_path, *spec["local_name"])
    if spec.get("declare_size"):
        declare_size(out_path, *spec["declare_size"])
    if spec.get("second_directory"):
        add_second_directory(out_path)
    for key in ("corrupt", "break_header"):
        if not spec.get(key):
            continue
        with zipfile.ZipFile(out_path) as zf:
            info = zf.getinfo(spec[key])
        with open(out_path, "r+b") as f:
            if key == "corrupt":
                pos = local_data_offset(f, info)
                f.seek(pos)
                b = f.read(1)
                f.seek(pos)
                f.write(bytes([b[0] ^ 0xFF]))
            else:
                f.seek(info.header_offset)
                f.write(b"XX")


main()
