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
       "second_directory": {"entries": [...], "end": "fits" | "padded" | "alone"}
                -- the archive comment holds a second archive: these entries' local headers and
                   data, their central directory in reverse order, and its end record. "fits": the
                   comment ends with that end record, so both end records reach exactly to the
                   file's end; "padded": eight bytes of comment follow it, so only the first one
                   does; "alone": the first end record's comment length stays 0, so only the
                   second one does
       "declare_count": int -- the end record (and the ZIP64 end record, when there is one)
                               counts this many entries, whatever the directory holds
       "drop_zip64": bool -- the ZIP64 end record and its locator are removed and the classic
                             end record keeps the entry count's low 16 bits (a writer that lets
                             the count wrap)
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


def archive_bytes(entries):
    """A whole archive of these entries, in memory, for the second directory."""
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w") as zf:
        for e in entries:
            info = zipfile.ZipInfo(e["name"], date_time=(2024, 1, 2, 3, 4, 6))
            info.compress_type = METHODS[e.get("method", "deflate")]
            info.create_system = 3
            info.external_attr = (e.get("mode", 0) & 0xFFFF) << 16
            zf.writestr(info, e.get("data", "").encode("utf-8"))
    return bytearray(buf.getvalue())


def central_records(data, end):
    count, cd_size, cd_offset = struct.unpack_from("<HII", data, end + 10)
    records, pos = [], cd_offset
    for _ in range(count):
        n, x, c = struct.unpack_from("<HHH", data, pos + 28)
        records.append(bytearray(data[pos:pos + 46 + n + x + c]))
        pos += 46 + n + x + c
    return records, cd_offset


def add_second_directory(out_path, second):
    """Appends, as the archive comment, a second archive whose offsets are those of the whole
    file: its entries, their directory in reverse order and an end record that points at it."""
    with open(out_path, "rb") as f:
        data = bytearray(f.read())
    end = data.rfind(b"PK\x05\x06")
    base = len(data)  # where the comment, and so the second archive, starts
    inner = archive_bytes(second["entries"])
    records, cd_offset = central_records(inner, inner.rfind(b"PK\x05\x06"))
    for r in records:
        struct.pack_into("<I", r, 42, struct.unpack_from("<I", r, 42)[0] + base)
    directory = b"".join(bytes(r) for r in reversed(records))
    second_end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(records), len(records), len(directory),
                             base + cd_offset, 0)
    comment = bytes(inner[:cd_offset]) + directory + second_end
    if second.get("end") == "padded":
        comment += b"#" * 8
    if second.get("end") != "alone":
        struct.pack_into("<H", data, end + 20, len(comment))
    with open(out_path, "wb") as f:
        f.write(data + comment)


def declare_count(out_path, count):
    with open(out_path, "rb") as f:
        data = bytearray(f.read())
    end = data.rfind(b"PK\x05\x06")
    struct.pack_into("<HH", data, end + 8, count & 0xFFFF, count & 0xFFFF)
    end64 = data.rfind(b"PK\x06\x06")
    if end64 >= 0:
        struct.pack_into("<QQ", data, end64 + 24, count, count)
    with open(out_path, "wb") as f:
        f.write(data)


def drop_zip64(out_path):
    with open(out_path, "rb") as f:
        data = bytearray(f.read())
    end = data.rfind(b"PK\x05\x06")
    end64 = data.rfind(b"PK\x06\x06")
    count = struct.unpack_from("<Q", data, end64 + 32)[0]
    tail = bytearray(data[end:])
    struct.pack_into("<HH", tail, 8, count & 0xFFFF, count & 0xFFFF)
    with open(out_path, "wb") as f:
        f.write(bytes(data[:end64]) + bytes(tail))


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
    if spec.get("drop_zip64"):
        drop_zip64(out_path)
    if "declare_count" in spec:
        declare_count(out_path, spec["declare_count"])
    if spec.get("second_directory"):
        add_second_directory(out_path, spec["second_directory"])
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
