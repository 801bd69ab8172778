#!/usr/bin/env bash
# A long run of the ZIP reader's differential fuzzer, by hand: builds it (the release preset, or
# PRESET; the CTest run has the sanitizers) and runs it with a seed for a number of archives or
# seconds on a number of jobs, keeping each archive that a reader unpacks otherwise than the
# launcher (with a one-line reason) in the output folder. Besides the five readers of the CTest
# run, Go's and Java's read each archive where the build made their programs (more_readers.h). Its work goes to /dev/shm unless TMPDIR
# says otherwise.
#   bash scripts/zip-differential.sh [--seed N] (--count N | --seconds N) [--jobs N] [--out DIR]
# e.g. bash scripts/zip-differential.sh --seed 7 --seconds 3600 --jobs 6 --out /tmp/zip-differences
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
preset="${PRESET:-release}"
source scripts/compiler-cache.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target zip_differential
# The sanitizer's leak report at exit would only repeat what the CTest runs check.
ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=0}" \
  "build/$preset/testing/zip-differential/zip_differential" --more-readers --seeds testing/zip-differential/seeds "$@"
