#!/usr/bin/env bash
# Remakes the real tools' archives that the differential fuzzer mutates: a small tree (a program,
# a folder of settings, an empty folder, non-ASCII names) zipped by Info-ZIP, Python's zipfile
# (on Linux, and as on Windows), bsdtar and 7-Zip in their usual ways. Run from anywhere; writes
# beside this script.
set -euo pipefail
seeds="$(cd "$(dirname "$0")" && pwd)"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT
tree() {
  rm -rf "$work/t" && mkdir -p "$work/t/User/Config" "$work/t/empty"
  printf '#!/bin/sh\necho emulator\n' > "$work/t/Glisso_Dolphin.exe" && chmod 755 "$work/t/Glisso_Dolphin.exe"
  printf '[Core]\nGFX = 1\n' > "$work/t/User/Config/Dolphin.ini" && chmod 644 "$work/t/User/Config/Dolphin.ini"
  if [[ "${1:-}" == non-ascii ]]; then
    mkdir -p "$work/t/Café" && printf 'a' > "$work/t/Café/naïve.txt" && printf 'b' > "$work/t/日本語.ini"
  fi
}
export LC_ALL=C.UTF-8 TZ=UTC
cd "$work"
rm -f "$seeds"/*.zip
tree; (cd t && zip -q -r -X "$seeds/info-zip.zip" .)
tree; (cd t && zip -q -r "$seeds/info-zip-attributes.zip" .)
tree; (cd t && zip -q -r -X -0 -fd "$seeds/info-zip-stored-descriptors.zip" .)
tree non-ascii; (cd t && zip -q -r "$seeds/info-zip-non-ascii.zip" .)
tree non-ascii; (cd t && zip -q -r -UN=UTF8 "$seeds/info-zip-utf8.zip" .)
tree; (cd t && zip -q -r -X -fz "$seeds/info-zip-zip64.zip" .)
tree non-ascii; (cd t && bsdtar -a -cf "$seeds/bsdtar.zip" .)
tree non-ascii; /usr/bin/python3 "$seeds/../../../launcher/src/install/zip_python_on_windows.py" "$seeds/python-on-windows.zip" t \
  "User/notes.txt=hello" "User/Config/GFX/="
tree non-ascii; (cd t && 7z a -bd -tzip "$seeds/7-zip.zip" . > /dev/null)
tree; (cd t && 7z a -bd -tzip -mx0 "$seeds/7-zip-stored.zip" . > /dev/null)
tree non-ascii
/usr/bin/python3 - "$work/t" "$seeds" <<'PY'
import os, sys, zipfile
src, out = sys.argv[1], sys.argv[2]
def walk():
    for root, dirs, files in sorted(os.walk(src)):
        for d in sorted(dirs):
            yield os.path.join(root, d)
        for f in sorted(files):
            yield os.path.join(root, f)
with zipfile.ZipFile(os.path.join(out, "python.zip"), "w", zipfile.ZIP_DEFLATED) as z:
    for p in walk():
        z.write(p, os.path.relpath(p, src))
# Written to a stream, as a jar or a web server does: data descriptors, names flagged as UTF-8 from
# an MS-DOS host, Java's marker on the first entry, which is the manifest's folder as in a jar.
class Stream:
    def __init__(self, f): self.f = f
    def write(self, b): return self.f.write(b)
    def flush(self): self.f.flush()
with open(os.path.join(out, "python-stream-jar-like.zip"), "wb") as raw:
    with zipfile.ZipFile(Stream(raw), "w", zipfile.ZIP_DEFLATED) as z:
        first = True
        manifest = os.path.join(src, "META-INF")
        os.makedirs(manifest)
        with open(os.path.join(manifest, "MANIFEST.MF"), "w") as f:
            f.write("Manifest-Version: 1.0\r\n\r\n")
        for p in [manifest, os.path.join(manifest, "MANIFEST.MF")] + [p for p in walk() if "META-INF" not in p]:
            info = zipfile.ZipInfo.from_file(p, os.path.relpath(p, src))
            info.create_system = 0
            info.external_attr = 0x10 if p.endswith("/") or os.path.isdir(p) else 0
            if first:
                info.extra = b"\xfe\xca\x00\x00"
                first = False
            z.writestr(info, b"" if os.path.isdir(p) else open(p, "rb").read())
PY
ls -l "$seeds"
