#!/usr/bin/env bash
# The test suite starved of CPU: every test in a control group whose quota is a fraction of a core
# for each test job, in a shuffled order (scripts/starvation_sweep.py says how). Builds the preset
# first (asan by default; release and tsan work too).
#
#   scripts/starvation-sweep.sh [PRESET] [starvation_sweep.py options, e.g. --quota 0.3 --rounds 2]
#
# Lists every failure with the command that runs it again; exit status 1 when one was found.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
preset="${1:-asan}"
shift || true
command -v xvfb-run >/dev/null || bash scripts/install-deps.sh test
source scripts/compiler-cache.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
exec /usr/bin/python3 scripts/starvation_sweep.py --build-dir "build/$preset" --preset "$preset" "$@"
