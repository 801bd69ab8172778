#!/usr/bin/env bash
# A long fuzzing run, by hand (not part of CI): builds the fuzz preset and runs every target (or the
# ones named) for the given time, in parallel, keeping what they find in build/fuzz/fuzz/.
#   bash scripts/fuzz-long.sh [seconds per target, default 3600] [target name...]
# Targets are named fuzz_<file stem>, e.g. fuzz_strict_json_fuzz; `ls build/fuzz/*/fuzz_*` lists them.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
seconds="${1:-3600}"
shift || true
bash scripts/install-deps.sh test
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz
regex='.'
if (($#)); then
  regex="^fuzz\.($(IFS='|'; echo "${*#fuzz_}"))$"
fi
# The CTest runs take their time from the cache; a long run passes its own through the environment.
GLISSO_FUZZ_SECONDS_OVERRIDE="$seconds" ctest --preset fuzz -R "$regex" -j "$(nproc)" --timeout $((seconds + 600))
