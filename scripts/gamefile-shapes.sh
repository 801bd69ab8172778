#!/usr/bin/env bash
# Runs the game-file shapes (bench/gamefile_shapes: fixed shapes and shapes drawn from a seed) for
# this tree's library beside another commit's, both release builds, and prints their table.
#   scripts/gamefile-shapes.sh b0a2854                      this tree against b0a2854
#   scripts/gamefile-shapes.sh b0a2854 --seed 7 --shapes 20 --rounds 5
#   scripts/gamefile-shapes.sh b0a2854 after=/other/build/ffi/libglisso_extensions.so
# Words after the commit go to gamefile_shapes (its options, and more libraries as NAME=PATH); the
# commit's library comes first, the one the others are compared with, then this tree's ("this").
# The commit's files are written once to build/against/COMMIT (git archive) and only its library is
# built there. Environment:
#   BENCH_CORES   the cores the shapes run on (taskset's list; default 6,7), nothing else of
#                 yours should run there meanwhile
#   BENCH_RUNNER  words put before the run, e.g. "flock /tmp/bench.lock" to take turns with
#                 other measurements; the builds run before it, on the other cores
#   JOBS          build jobs (default 4)
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
[[ $# -ge 1 ]] || { sed -n '2,18p' "$0"; exit 2; }
commit="$(git rev-parse --short "$1^{commit}")"
shift
jobs="${JOBS:-4}"
cores="${BENCH_CORES:-6,7}"
# The builds keep off the measuring cores.
build_cores="$(python3 -c 'import os, sys; skip = {int(c) for c in sys.argv[1].replace("-", ",").split(",") if c}; print(",".join(str(c) for c in sorted(os.sched_getaffinity(0)) if c not in skip) or "0")' "$cores")"
source scripts/compiler-cache.sh

cmake --preset release >/dev/null
taskset -c "$build_cores" cmake --build --preset release -j "$jobs" --target gamefile_shapes >/dev/null

against="$here/build/against/$commit"
if [[ ! -e "$against/build/release/ffi/libglisso_extensions.so" ]]; then
  mkdir -p "$against"
  git archive "$commit" | tar -x -C "$against"
  (
    cd "$against"
    here="$against"
    source scripts/compiler-cache.sh
    cmake --preset release >/dev/null
    taskset -c "$build_cores" cmake --build --preset release -j "$jobs" --target glisso_extensions >/dev/null
  )
fi

# shellcheck disable=SC2086
${BENCH_RUNNER:-} taskset -c "$cores" build/release/bench/gamefile_shapes \
  --reference "$commit=$against/build/release/ffi/libglisso_extensions.so" "$@" this
