#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (the asan preset, as CI does).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
preset="${PRESET:-asan}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# The shell's tests need a display; one virtual X server serves the whole run.
jobs="$(nproc)"
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --preset "$preset" -j "$jobs" "$@"
