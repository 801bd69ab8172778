#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (the asan preset, as CI does).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
preset="${PRESET:-asan}"
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
# The shell's tests need a display; a virtual X server serves each run. The browser tests of the
# page run first and alone: Chromium on a machine loaded by the other tests misses the page
# tests' 10 s action limits. A browser run that still fails is tried once more (CTest prints it).
jobs="$(nproc)"
status=0
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --preset "$preset" -L '^page$' --repeat until-pass:2 "$@" || status=$?
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --preset "$preset" -j "$jobs" -LE '^page$' "$@" || status=$?

# Every parser of outside bytes is fuzzed briefly: a clang build of the libFuzzer targets, each run
# over its committed seeds and then for GLISSO_FUZZ_SECONDS (an input that fails is kept in
# build/fuzz/fuzz/artifacts). The asan run's filter arguments do not apply here.
if [[ "${GLISSO_SKIP_FUZZ:-0}" != 1 ]]; then
  cmake --preset fuzz >/dev/null
  cmake --build --preset fuzz
  ctest --preset fuzz -j "$jobs" || status=$?
fi
exit "$status"
