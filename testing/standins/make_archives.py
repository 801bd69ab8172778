#!/usr/bin/python3
"""Packs the stand-ins into the archives of a practice bundle.

  make_archives.py OUT_DIR

writes OUT_DIR/dolphin.zip (Glisso_Dolphin.exe at the top level) and OUT_DIR/pelko.zip
(python/python.exe and app/training/practice_online.py). Programs carry Unix mode 0755 in the
archive so that an installer keeping the mode bits can run them. bundle.json is the caller's.
"""
import os
import sys
import zipfile

HERE = os.path.dirname(os.path.abspath(__file__))

SCRIPT = b"# Pelko's practice script. The interpreter stand-in does not read it.\n"


def add(archive, name, data, mode):
    info = zipfile.ZipInfo(name, date_time=(2024, 1, 1, 0, 0, 0))
    info.create_system = 3  # Unix: external_attr carries the mode
    info.external_attr = (0o100000 | mode) << 16
    info.compress_type = zipfile.ZIP_DEFLATED
    archive.writestr(info, data)


def read(name):
    with open(os.path.join(HERE, name), "rb") as f:
        return f.read()


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: make_archives.py OUT_DIR")
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    with zipfile.ZipFile(os.path.join(out, "dolphin.zip.tmp"), "w") as z:
        add(z, "Glisso_Dolphin.exe", read("dolphin_standin.py"), 0o755)
    with zipfile.ZipFile(os.path.join(out, "pelko.zip.tmp"), "w") as z:
        add(z, "python/python.exe", read("pelko_standin.py"), 0o755)
        add(z, "app/training/practice_online.py", SCRIPT, 0o644)
    os.replace(os.path.join(out, "dolphin.zip.tmp"), os.path.join(out, "dolphin.zip"))
    os.replace(os.path.join(out, "pelko.zip.tmp"), os.path.join(out, "pelko.zip"))


if __name__ == "__main__":
    main()
