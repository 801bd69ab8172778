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
       "comment": str      -- the archive comment (each character one byte)
       "inconsistent": bool -- local headers ask for a newer version than their central entries
                               (as Info-ZIP's ZIP64 archives do: valid, but libzip's consistency
                               check refuses them)
       "patch_name": [old, new] -- replace the name's bytes (same length) in every header
       "local_name": [name, other] -- the local header of entry `name` names `other` (same length)
       "declare_size": [name, n] -- the central and local headers of entry `name` declare n
                                    uncompressed bytes, whatever the data holds
       "second_directory": {"entries": [...], "end": "fits" | "padded" | "alone" | "overlong"}
                -- the archive comment holds a second archive: these entries' local headers and
                   data, their central directory in reverse order, and its end record. "fits": the
                   comment ends with that end record, so both end records reach exactly to the
                   file's end; "padded": eight bytes of comment follow it, so only the first one
                   does; "alone": the first end record's comment length stays 0, so only the
                   second one does; "overlong": the first end record's comment length is one
                   byte more than follows it
       "other_directory": {"entries": [...], "named_by": "offset" | "zip64"}
                -- a second set of entries (the same names and number as "entries", other bytes)
                   with its own directory: [first entries][other entries][first directory][other
                   directory], then "offset": an end record whose offset names the first directory
                   while the other one ends right before it (its entries' offsets are those that
                   readers who find the directory from the end compute); "zip64": a ZIP64 end
                   record naming the other directory, its locator, and an end record whose fields
                   hold the first directory's values
       "zip64_gap": {"entries": [...]}
                -- ("zip64" on) between the ZIP64 end record and its locator, which still leads to
                   it: another archive's entries, their directory and a ZIP64 end record naming
                   it, so that this one lies where readers that assume no extensible data look
       "chain": {"names": [...], "data": str}
                -- hand-written stored entries, each one's data holding every later entry's
                   local header and data; the last one's data is "data"
       "directory_stored": str -- the central entry of this deflate entry says stored, with the
                                  CRC and size of its compressed bytes as they lie; its local
                                  header keeps deflate with that same CRC and size
       "local_field": [name, field, value] -- set one field of that entry's local header:
                                  "flags", "method", "crc", "compressed_size" or "size"
       "reach_end": str -- both sizes of this stored entry, in both headers, grow so that its data
                           runs over the directory to the end of the file
       "declare_size64": [name, n] -- like declare_size, in the ZIP64 extra fields ("zip64" on)
       "declare_count": int -- the end record (and the ZIP64 end record, when there is one)
                               counts this many entries, whatever the directory holds
       "locator_disks": int -- ("zip64" on) the ZIP64 locator counts this many disks
       "end64_versions": [made, needed] -- ("zip64" on) the ZIP64 end record's two versions
       "drop_zip64": bool -- the ZIP64 end record and its locator are removed and the classic
                             end record keeps the entry count's low 16 bits (a writer that lets
                             the count wrap)
       "records": {...} -- an archive written byte by byte, for fields no writer sets (see
                write_records): "prefix", "entries", "comment" (bytes, each character one byte),
                "after_end" (bytes after the comment, which its length does not count),
                "comment_len_extra" (the comment's length claims that many bytes more)
}
An entry may give "zeros": int in place of "data": that many NUL bytes.
"""
import binascii
import gzip
import io
import json
import struct
import subprocess
import tempfile
import warnings
import os
import sys
import zipfile
import zlib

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
        zipfile.ZIP64_LIMIT = 1 if spec["entries"] else -1  # an empty directory at offset 0 too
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


LOCAL_FIELDS = {"flags": (6, "<H"), "method": (8, "<H"), "crc": (14, "<I"), "compressed_size": (18, "<I"),
                "size": (22, "<I")}


def read_bytes(path):
    with open(path, "rb") as f:
        return bytearray(f.read())


def write_bytes(path, data):
    with open(path, "wb") as f:
        f.write(data)


def central_record_of(data, name):
    """Where the central entry of `name` starts."""
    pos = data.find(b"PK\x01\x02")
    while pos >= 0:
        name_len = struct.unpack_from("<H", data, pos + 28)[0]
        if bytes(data[pos + 46:pos + 46 + name_len]) == name.encode("utf-8"):
            return pos
        pos = data.find(b"PK\x01\x02", pos + 4)
    raise KeyError(name)


def set_local_field(out_path, name, field, value):
    with zipfile.ZipFile(out_path) as zf:
        info = zf.getinfo(name)
    data = read_bytes(out_path)
    offset, form = LOCAL_FIELDS[field]
    struct.pack_into(form, data, info.header_offset + offset, value)
    write_bytes(out_path, data)


def directory_stored(out_path, name):
    with zipfile.ZipFile(out_path) as zf:
        info = zf.getinfo(name)
    data = read_bytes(out_path)
    with open(out_path, "rb") as f:
        start = local_data_offset(f, info)
    packed = bytes(data[start:start + info.compress_size])
    crc = zlib.crc32(packed)
    struct.pack_into("<III", data, info.header_offset + 14, crc, len(packed), len(packed))
    central = central_record_of(data, name)
    struct.pack_into("<H", data, central + 10, zipfile.ZIP_STORED)
    struct.pack_into("<III", data, central + 16, crc, len(packed), len(packed))
    write_bytes(out_path, data)


def reach_end(out_path, name):
    with zipfile.ZipFile(out_path) as zf:
        info = zf.getinfo(name)
    with open(out_path, "rb") as f:
        start = local_data_offset(f, info)
    data = read_bytes(out_path)
    size = len(data) - start
    struct.pack_into("<II", data, info.header_offset + 18, size, size)
    struct.pack_into("<II", data, central_record_of(data, name) + 20, size, size)
    write_bytes(out_path, data)


def declare_size64(out_path, name, size):
    """The uncompressed size in the ZIP64 extra fields of both headers (the first value of each)."""
    with zipfile.ZipFile(out_path) as zf:
        info = zf.getinfo(name)
    data = read_bytes(out_path)
    central = central_record_of(data, name)
    for lengths_at, extra in ((info.header_offset + 26, info.header_offset + 30), (central + 28, central + 46)):
        name_len, extra_len = struct.unpack_from("<HH", data, lengths_at)
        extra += name_len
        pos = extra
        while pos + 4 <= extra + extra_len:
            tag, length = struct.unpack_from("<HH", data, pos)
            if tag == 1:
                struct.pack_into("<Q", data, pos + 4, size)
                break
            pos += 4 + length
        else:
            raise ValueError(f"{name} has no ZIP64 extra field")
    write_bytes(out_path, data)


def local_header(name, crc, size):
    raw = name.encode("utf-8")
    return struct.pack("<IHHHHHIIIHH", 0x04034B50, 20, 0, 0, 0x1823, 0x5822, crc, size, size, len(raw), 0) + raw


def central_header(name, crc, size, offset):
    raw = name.encode("utf-8")
    return struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x0314, 20, 0, 0, 0x1823, 0x5822, crc, size, size,
                       len(raw), 0, 0, 0, 0, 0o100644 << 16, offset) + raw


def end_record(count, size, offset):
    return struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, count, count, size, offset, 0)


def write_chain(out_path, chain):
    """Entry i's data is the local headers and data of entries i+1 and on: each byte of the last
    entry's data is unpacked once for every entry."""
    names = chain["names"]
    body, records = chain["data"].encode("utf-8"), []
    for name in reversed(names):
        crc = zlib.crc32(body)
        records.append((name, crc, len(body)))
        body = local_header(name, crc, len(body)) + body
    records.reverse()
    directory, offset = b"", 0
    for name, crc, size in records:
        directory += central_header(name, crc, size, offset)
        offset += 30 + len(name.encode("utf-8"))
    write_bytes(out_path, body + directory + end_record(len(records), len(directory), len(body)))


def add_other_directory(out_path, other):
    first = read_bytes(out_path)
    first_records, first_cd = central_records(first, first.rfind(b"PK\x05\x06"))
    second = archive_bytes(other["entries"])
    second_records, second_cd = central_records(second, second.rfind(b"PK\x05\x06"))
    entries = bytes(first[:first_cd]) + bytes(second[:second_cd])
    first_directory = b"".join(bytes(r) for r in first_records)
    first_at = len(entries)
    other_at = first_at + len(first_directory)
    # From the end, the other directory seems to start len(first_directory) bytes later than the
    # offset says: readers that trust the end shift every entry's offset by as much.
    shift = first_cd - (len(first_directory) if other["named_by"] == "offset" else 0)
    for r in second_records:
        at = struct.unpack_from("<I", r, 42)[0] + shift
        assert at >= 0
        struct.pack_into("<I", r, 42, at)
    other_directory = b"".join(bytes(r) for r in second_records)
    tail = b""
    if other["named_by"] == "offset":
        assert len(other_directory) == len(first_directory)
    else:
        end64_at = other_at + len(other_directory)
        n = len(second_records)
        tail = struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(other_directory), other_at)
        tail += struct.pack("<IIQI", 0x07064B50, 0, end64_at, 1)
    tail += end_record(len(first_records), len(first_directory), first_at)
    write_bytes(out_path, entries + first_directory + other_directory + tail)


def add_zip64_gap(out_path, other):
    data = read_bytes(out_path)
    end64 = data.rfind(b"PK\x06\x06")
    locator = data.rfind(b"PK\x06\x07")
    assert locator == end64 + 56
    base = locator
    # The other archive keeps classic offsets: zipfile's limits were lowered for this one.
    limits = zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = (1 << 31) - 1, (1 << 16) - 1
    inner = archive_bytes(other["entries"])
    zipfile.ZIP64_LIMIT, zipfile.ZIP_FILECOUNT_LIMIT = limits
    records, cd_offset = central_records(inner, inner.rfind(b"PK\x05\x06"))
    for r in records:
        struct.pack_into("<I", r, 42, struct.unpack_from("<I", r, 42)[0] + base)
    directory = b"".join(bytes(r) for r in records)
    n = len(records)
    gap = bytes(inner[:cd_offset]) + directory
    gap += struct.pack("<IQHHIIQQQQ", 0x06064B50, 44, 45, 45, 0, 0, n, n, len(directory), base + cd_offset)
    write_bytes(out_path, bytes(data[:locator]) + gap + bytes(data[locator:]))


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
        struct.pack_into("<H", data, end + 20, len(comment) + (1 if second.get("end") == "overlong" else 0))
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


def patch_zip64_end(out_path, disks, versions):
    """The ZIP64 locator's count of disks, and the ZIP64 end record's "version made by" and
    "version needed", each when given."""
    data = bytearray(read_bytes(out_path))
    locator = data.rfind(b"PK\x06\x07")
    end64 = data.rfind(b"PK\x06\x06", 0, locator)
    if disks is not None:
        struct.pack_into("<I", data, locator + 16, disks)
    if versions is not None:
        struct.pack_into("<HH", data, end64 + 12, *versions)
    write_bytes(out_path, bytes(data))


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


def deflated(data):
    c = zlib.compressobj(9, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def unicode_path_field(header_name, path):
    body = struct.pack("<BI", 1, zlib.crc32(header_name)) + path.encode("utf-8")
    return struct.pack("<HH", 0x7075, len(body)) + body


def seven_zip(file):
    """A 7z archive of one file, written by 7-Zip."""
    with tempfile.TemporaryDirectory() as d:
        with open(os.path.join(d, file["name"]), "w") as f:
            f.write(file["data"])
        subprocess.run(["7z", "a", "-bd", "in.7z", file["name"]], cwd=d, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(d, "in.7z"), "rb") as f:
            return f.read()


def iso9660_image(file, at):
    """From file offset `at` on: zeros up to 32 KiB, then an ISO 9660 image holding one file (primary
    volume descriptor, terminator, both path tables, the root folder, the file), its sectors
    counted from the start of the archive."""
    sector = 2048
    both16 = lambda v: struct.pack("<H", v) + struct.pack(">H", v)
    both32 = lambda v: struct.pack("<I", v) + struct.pack(">I", v)

    def record(lba, size, name, folder):
        length = 33 + len(name) + (len(name) + 1) % 2
        r = struct.pack("<BB", length, 0) + both32(lba) + both32(size) + bytes(7) + bytes([2 if folder else 0, 0, 0])
        return (r + both16(1) + bytes([len(name)]) + name).ljust(length, b"\0")

    name, data = file["name"].upper().encode() + b";1", file["data"].encode()
    root, path_l, path_m, first = 21, 19, 20, 22
    sectors = first + 1
    pvd = bytearray(sector)
    pvd[0:7] = b"\x01CD001\x01"
    pvd[8:72] = b" " * 64
    pvd[80:88] = both32(sectors)
    pvd[120:132] = both16(1) + both16(1) + both16(sector)
    pvd[132:140] = both32(10)
    pvd[140:144] = struct.pack("<I", path_l)
    pvd[148:152] = struct.pack(">I", path_m)
    pvd[156:190] = record(root, sector, b"\0", True)
    pvd[881] = 1
    terminator = b"\xffCD001\x01".ljust(sector, b"\0")
    table = lambda order: (struct.pack(order + "BBIH", 1, 0, root, 1) + b"\0\0").ljust(sector, b"\0")
    folder = (record(root, sector, b"\0", True) + record(root, sector, b"\1", True) +
              record(first, len(data), name, False)).ljust(sector, b"\0")
    image = bytes(pvd) + terminator + bytes(sector) + table("<") + table(">") + folder + data.ljust(sector, b"\0")
    return bytes(32768 - at) + image


def record_data(e, data_at):
    """An entry's uncompressed bytes. "parts" builds them from pieces: text, an end record that
    names an empty directory at its own place ({"empty_end": true}) or a directory of one entry
    at a file offset ({"end_naming": n}), a data descriptor of the bytes
    before it ({"descriptor": true}), another entry's local header and data ({"local": {name,
    data}}), an ISO 9660 image of one file whose volume descriptors lie at the archive's 32 KiB
    ({"iso9660": {name, data}}), zeros up to a file offset ({"pad_to": n}) or a 7z archive of one
    file ({"7z": {name, data}})."""
    if "zeros" in e:
        return b"\0" * e["zeros"]
    if "parts" not in e:
        return e.get("data", "").encode("utf-8")
    out = b""
    for part in e["parts"]:
        if isinstance(part, str):
            out += part.encode("utf-8")
        elif part.get("empty_end"):
            out += end_record(0, 0, data_at + len(out))
        elif "end_naming" in part:
            out += end_record(1, 46, part["end_naming"])
        elif "pad_to" in part:
            out += bytes(part["pad_to"] - data_at - len(out))
        elif part.get("7z"):
            out += seven_zip(part["7z"])
        elif part.get("iso9660"):
            out += iso9660_image(part["iso9660"], data_at + len(out))
        elif part.get("descriptor"):
            out += struct.pack("<IIII", 0x08074B50, zlib.crc32(out), len(out), len(out))
        else:
            hidden = part["local"]["data"].encode("utf-8")
            out += local_header(part["local"]["name"], zlib.crc32(hidden), len(hidden)) + hidden
    return out


def extra_field(field, header_name):
    """One extra field: {"unicode_path": path} (with the CRC-32 of the header's name), or {"id": n,
    "data": bytes as latin-1}; "overrun": n declares n bytes more than the field holds."""
    if "unicode_path" in field:
        body = unicode_path_field(header_name, field["unicode_path"])[4:]
        tag = 0x7075
    else:
        body = field.get("data", "").encode("latin-1")
        tag = field["id"]
    return struct.pack("<HH", tag, len(body) + field.get("overrun", 0)) + body


def header_extras(e, raw_name, both):
    """The local and the central header's extra bytes: "extra": {"local": [fields], "central":
    [fields]} replaces the fields of that header ("unicode_path" alone puts its field in both);
    "extra_tail" (latin-1) ends the local header's extra bytes with bytes that are no field."""
    given = e.get("extra", {})
    local = b"".join(extra_field(f, raw_name) for f in given["local"]) if "local" in given else both
    central = b"".join(extra_field(f, raw_name) for f in given["central"]) if "central" in given else both
    return local + e.get("extra_tail", "").encode("latin-1"), central


def tar_block(fields):
    """A ustar header block of these fields (name, size, typeflag), with its checksum."""
    block = bytearray(512)
    block[0:100] = fields["name"].encode().ljust(100, b"\0")
    tar_fields(block, fields)
    return bytes(block)


def tar_fields(block, fields):
    """Fills the ustar fields after the name, then the checksum over the whole block: octal of the
    bytes' sum, or with "checksum": "signed" of their sum as signed bytes, "base256" the sum in
    base-256 (the field's first byte 0x80, then the value big-endian)."""
    block[100:108] = b"0000644\0"
    block[108:124] = b"0000000\0" * 2
    block[124:136] = b"%011o\0" % fields["size"]
    block[136:148] = b"14534506360\0"
    block[156:157] = fields["type"].encode()
    block[257:265] = b"ustar\x0000"
    block[148:156] = b" " * 8
    checksum = fields.get("checksum")
    if checksum == "signed":
        block[148:156] = b"%06o\0 " % sum(b - 256 if b >= 128 else b for b in block)
    elif checksum == "base256":
        block[148:156] = b"\x80" + sum(block).to_bytes(7, "big")
    else:
        block[148:156] = b"%06o\0 " % sum(block)


def tar_member_after_header(spec):
    """What follows a tar header at the archive's start: a pax record naming the member, then the
    member's own header and data, then the end of the tar (two blocks of zeros)."""
    name, data = spec["name"], spec["data"].encode()
    record = f" path={name}\n"
    record = f"{len(record) + len(str(len(record) + 2))}{record}".encode()
    padded = lambda b: b + b"\0" * (-len(b) % 512)
    return (padded(record) + tar_block({"name": name, "size": len(data), "type": "0"}) + padded(data)
            + b"\0" * 1024)


def pax_record_size(spec):
    return tar_member_after_header(spec).index(b"\n") + 1


def tar_extra_at_start(spec, fixed):
    """The archive's first 512 bytes made a tar header (its checksum forced) by the first entry's
    local extra field, which fills the block: the local header (with its extra length) and name
    given, the extra bytes returned. The field is a Unicode Comment (version 1, no CRC-32 checked)
    whose text holds bytes from 0x80 on, so that the signed and the unsigned sum differ; "checksum"
    (tar_fields) chooses the sum."""
    fixed = bytearray(fixed)
    body = 512 - len(fixed) - 4
    struct.pack_into("<H", fixed, 28, body + 4)
    comment = (b"\x01" + bytes(4) + b"\xff" * 8).ljust(body, b"\0")
    block = bytearray(bytes(fixed) + struct.pack("<HH", 0x6375, body) + comment)
    tar_fields(block, {"size": pax_record_size(spec), "type": "x", "checksum": spec.get("checksum")})
    return bytes(block[:len(fixed)]), bytes(block[len(fixed):])


def tar_data_at_start(e, raw_name, extra):
    """The first entry's data when a tar header lies at the archive's start: "tar_at_start": {"in":
    "extra" | "data", "name", "data"}. With "extra" the local extra field completes the header
    (tar_extra_at_start) and the data is what follows it: a pax record naming the tar's member,
    its header and data. With "data" the stored data begins with the rest of the header's block;
    the local header must then not depend on the data: the entry needs a data descriptor and
    zero local CRC-32 and sizes."""
    spec = e["tar_at_start"]
    tail = tar_member_after_header(spec)
    if spec["in"] == "extra":
        return tail
    local = e["local"]
    assert e.get("method", "stored") == "stored" and local["crc"] == local["compressed_size"] == local["size"] == 0
    header = struct.pack("<IHHHHHIIIHH", 0x04034B50, local.get("version", e.get("version", 20)),
                         local.get("flags", e.get("flags", 0) | 8), 0, 0x1823, 0x5822, 0, 0, 0, len(raw_name),
                         len(extra))
    fixed = header + raw_name + extra
    block = bytearray(fixed + bytes(512 - len(fixed)))
    tar_fields(block, {"size": pax_record_size(spec), "type": "x"})
    return bytes(block[len(fixed):]) + tail


def prefix_archive(spec):
    """Another archive before the first entry: {"format": "tar" | "cpio" | "gzip" (a tar in gzip) |
    "uuencode" | "base64" (a tar as text) | "mtree" (a line naming the file as a link to "data"),
    "name", "data"}."""
    if not spec:
        return b""
    name, data = spec["name"], spec["data"].encode()
    if spec["format"] in ("uuencode", "base64"):
        tar = prefix_archive(dict(spec, format="tar"))
        if spec["format"] == "uuencode":
            lines = b"".join(binascii.b2a_uu(tar[i:i + 45]) for i in range(0, len(tar), 45))
            return b"begin 644 build.tar\n" + lines + b"`\nend\n"
        lines = b"".join(binascii.b2a_base64(tar[i:i + 57]) for i in range(0, len(tar), 57))
        return b"begin-base64 644 build.tar\n" + lines + b"====\n"
    if spec["format"] == "mtree":
        return b"#mtree\n./%s type=link link=%s\n" % (name.encode(), data)
    if spec["format"] == "cpio":
        def member(n, d, mode):
            n = n.encode() + b"\0"
            head = b"070701" + b"".join(b"%08X" % v for v in (1, mode, 0, 0, 1, 0, len(d), 0, 0, 0, 0, len(n), 0))
            out = head + n
            out += b"\0" * (-len(out) % 4) + d
            return out + b"\0" * (-len(out) % 4)
        return member(name, data, 0o100644) + member("TRAILER!!!", b"", 0)
    tar = tar_block({"name": name, "size": len(data), "type": "0"}) + data + b"\0" * (-len(data) % 512 + 1024)
    return gzip.compress(tar, mtime=0) if spec["format"] == "gzip" else tar


def write_records(out_path, spec):
    """Entries laid out one after another from the given fields; each may change what a writer
    would set: "method" (stored, deflate), "flags", "version", "descriptor" (true, or the values it
    gives: crc, compressed_size, size, and "signature": false to leave its signature out), "local" and "central" (fields of that header alone: flags,
    version, crc, compressed_size, size, disk; the central one also "attributes", the external
    attributes, and "internal", the internal ones), "deflate_of" (deflate data: the stream of these
    bytes in place of the entry's own, whose size and CRC-32 stay those of "data"), "unicode_path" (in both headers, with the CRC-32 of
    the header's name), "listed": false (in no directory), "in_comment" (its header and data lie
    in the archive comment), "deflate_tail" (bytes after the deflate stream, counted in its size),
    "cut_deflate" (that many bytes of the stream left out), "reach" (both headers declare that many
    more stored bytes than there are), "extra" and "extra_tail" (header_extras), "tar_at_start"
    (tar_data_at_start; the first entry only), "name_bytes" (the name's bytes in place of "name",
    each character one byte), "made_on" (the host of "version made by", 3 (Unix) unless given).
    A "prefix_archive" (prefix_archive) comes before the entries, after "prefix"."""
    body = spec.get("prefix", "").encode("latin-1") + prefix_archive(spec.get("prefix_archive"))
    entries, comment_entries = [], b""
    directory = []

    def lay_out(e, at):
        raw_name = e["name_bytes"].encode("latin-1") if "name_bytes" in e else e["name"].encode("utf-8")
        extra = unicode_path_field(raw_name, e["unicode_path"]) if "unicode_path" in e else b""
        extra_local, extra_central = header_extras(e, raw_name, extra)
        data = record_data(e, at + 30 + len(raw_name) + len(extra_local))
        if e.get("tar_at_start"):
            data = tar_data_at_start(e, raw_name, extra_local)
        crc = zlib.crc32(data)
        method = 8 if e.get("method") == "deflate" else 0
        packed = deflated(data) if method == 8 else data
        if "deflate_of" in e:
            packed = deflated(e["deflate_of"].encode("latin-1"))
        if e.get("cut_deflate"):
            packed = packed[:-e["cut_deflate"]]
        packed += e.get("deflate_tail", "").encode("latin-1")
        flags = e.get("flags", 0) | (8 if e.get("descriptor") else 0)
        fields = {"flags": flags, "version": e.get("version", 20), "crc": crc, "compressed_size": len(packed) + e.get("reach", 0),
                  "size": len(data) + e.get("reach", 0), "disk": 0, "internal": 0, "attributes": 0o100644 << 16}
        local = dict(fields, **e.get("local", {}))
        central = dict(fields, **e.get("central", {}))
        header = struct.pack("<IHHHHHIIIHH", 0x04034B50, local["version"], local["flags"], method, 0x1823, 0x5822,
                             local["crc"], local["compressed_size"], local["size"], len(raw_name), len(extra_local))
        if e.get("tar_at_start", {}).get("in") == "extra":
            assert at == 0 and not extra_local
            header, extra_local = tar_extra_at_start(e["tar_at_start"], header + raw_name)
            header = header[:-len(raw_name)]
        blob = header + raw_name + extra_local + packed
        d = e.get("descriptor")
        if d:
            d = d if isinstance(d, dict) else {}
            blob += struct.pack("<IIII", 0x08074B50, d.get("crc", crc), d.get("compressed_size", len(packed)),
                                d.get("size", len(data)))[0 if d.get("signature", True) else 4:]
        record = struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, e.get("made_on", 3) << 8 | 20, central["version"], central["flags"], method,
                             0x1823, 0x5822, central["crc"], central["compressed_size"], central["size"],
                             len(raw_name), len(extra_central), 0, central["disk"], central["internal"], central["attributes"], at)
        return blob, record + raw_name + extra_central

    for e in spec["entries"]:
        if e.get("in_comment"):
            continue
        blob, record = lay_out(e, len(body))
        body += blob
        if e.get("listed", True):
            directory.append(record)
    cd_at = len(body)
    # Records do not change length with their offset: laid out once at 0 to measure them.
    cd_size = sum(len(r) for r in directory) + sum(len(lay_out(e, 0)[1]) for e in spec["entries"] if e.get("in_comment"))
    comment_at = cd_at + cd_size + 22
    for e in spec["entries"]:
        if e.get("in_comment"):
            blob, record = lay_out(e, comment_at + len(comment_entries))
            comment_entries += blob
            directory.append(record)
    cd = b"".join(directory)
    comment = comment_entries + spec.get("comment", "").encode("latin-1")
    end = struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(directory), len(directory), len(cd), cd_at,
                      len(comment) + spec.get("comment_len_extra", 0))
    write_bytes(out_path, body + cd + end + comment + spec.get("after_end", "").encode("latin-1"))


def main():
    warnings.simplefilter("ignore")  # duplicate names are written on purpose
    out_path, spec_path = sys.argv[1], sys.argv[2]
    with open(spec_path, encoding="utf-8") as f:
        spec = json.load(f)
    if spec.get("records"):
        write_records(out_path, spec["records"])
        return
    if spec.get("chain"):
        write_chain(out_path, spec["chain"])
        return
    write(out_path, spec, spec.get("comment", "").encode("latin-1"))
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
    if "locator_disks" in spec or "end64_versions" in spec:
        patch_zip64_end(out_path, spec.get("locator_disks"), spec.get("end64_versions"))
    if "declare_count" in spec:
        declare_count(out_path, spec["declare_count"])
    if spec.get("second_directory"):
        add_second_directory(out_path, spec["second_directory"])
    if spec.get("other_directory"):
        add_other_directory(out_path, spec["other_directory"])
    if spec.get("zip64_gap"):
        add_zip64_gap(out_path, spec["zip64_gap"])
    if spec.get("directory_stored"):
        directory_stored(out_path, spec["directory_stored"])
    if spec.get("local_field"):
        set_local_field(out_path, *spec["local_field"])
    if spec.get("reach_end"):
        reach_end(out_path, spec["reach_end"])
    if spec.get("declare_size64"):
        declare_size64(out_path, *spec["declare_size64"])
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
