#!/usr/bin/env bash
# Runs one libFuzzer program the way CI does: over its committed seeds first, then mutating for a
# fixed time. New inputs go to <out>/corpus/<name>; an input that crashes, leaks or hangs is left in
# <out>/artifacts/ and the run fails.
#   run-fuzz-target.sh <program> <seed folder> <out folder> <seconds> [libFuzzer flags...]
set -euo pipefail
program="$1" seeds="$2" out="$3" seconds="${GLISSO_FUZZ_SECONDS_OVERRIDE:-$4}"
shift 4
name="$(basename "$program")"
mkdir -p "$out/corpus/$name" "$out/artifacts"
corpora=("$out/corpus/$name")
if [[ -d "$seeds" ]]; then
  corpora+=("$seeds")
else
  echo "warning: $name has no seed folder $seeds" >&2
fi
exec "$program" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$out/artifacts/$name-" "$@" "${corpora[@]}"
