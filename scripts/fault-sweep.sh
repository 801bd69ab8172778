#!/usr/bin/env bash
# The whole fault sweep: every file and process operation of the launcher's journeys failed in
# turn by each error, killed at each write, rename, unlink, mkdir and fsync and started again, the
# order of its syncs checked against a power cut, each journey under the process limits at start
# and during the session, and the journeys of the real window (scripts/fault_sweep.py says how and
# what is checked). Builds the journey programs of a preset (asan by default) first.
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
cmake --build --preset "$preset" -j 3 --target launcher_journey launcher_window_journey tandro_hq_launcher
built() { find "build/$preset" -name "$1" -type f -perm -u+x | head -n 1; }
exec nice -n 5 /usr/bin/python3 scripts/fault_sweep.py --journey-program "$(built launcher_journey)" \
  --window-program "$(built launcher_window_journey)" --launcher-program "$(built tandro_hq_launcher)" "$@"
