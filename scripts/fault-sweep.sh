#!/usr/bin/env bash
# The whole fault sweep: every file and process operation of the launcher's journeys failed in
# turn by each error, and each journey under the process limits (scripts/fault_sweep.py says
# how and what is checked). Builds the journey program of a preset (asan by default) first.
#
#   scripts/fault-sweep.sh [PRESET] [fault_sweep.py options, e.g. --journeys install,play --keep DIR]
#
# Prints each fault found with the command that runs it again, then the figures (journeys,
# operations, injections, runs, faults). Exit status 1 when a fault was found.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
preset="${1:-asan}"
shift || true
command -v strace >/dev/null || bash scripts/install-deps.sh test
source scripts/compiler-cache.sh
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset" --target launcher_journey
program="$(find "build/$preset" -name launcher_journey -type f -perm -u+x | head -n 1)"
exec /usr/bin/python3 scripts/fault_sweep.py --journey-program "$program" "$@"
