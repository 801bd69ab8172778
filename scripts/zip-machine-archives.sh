#!/usr/bin/env bash
# Every zip-format archive on this machine (Python's, Java's, Go's, the distribution's, the package
# caches') through the launcher's ZIP reader, by hand: installs what it needs (Python with its test
# archives, a JDK and Go, from Debian; idempotent), builds the differential fuzzer's checker and the
# readers' side-by-side unpacker (the release preset, or PRESET), and runs
# testing/zip-differential/machine_archives.py with the arguments given. Each archive that Python's
# zipfile extracts must install with the same files as every reader unpacks, or be refused where
# two readers unpack different trees. Exits 1 when one does neither.
#   bash scripts/zip-machine-archives.sh [--roots DIR...] [--seed N --sample N] [--jobs N] [--out DIR]
# e.g. bash scripts/zip-machine-archives.sh --out /tmp/machine-archives    (all: 70 minutes here)
#      bash scripts/zip-machine-archives.sh --seed 1 --sample 20 --roots /usr       (a short sample)
# BUILD=DIR judges with the programs of another build folder instead (nothing is built then).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh machine-archives
if [[ -z "${BUILD:-}" ]]; then
  preset="${PRESET:-release}"
  source scripts/compiler-cache.sh
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j3 --target zip_differential zip_reader_trees
  BUILD="build/$preset"
fi
exec nice -n 5 /usr/bin/python3 testing/zip-differential/machine_archives.py --build "$BUILD" "$@"
