#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test (the asan preset, as CI does),
# then fuzzes each parser briefly. Prints how long each stage took at the end.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"

stages=()
stage_started=0
begin() { stage_started=$SECONDS; }
end() { stages+=("$(printf '%-12s %5d s' "$1" $((SECONDS - stage_started)))"); }
report() {
  echo "Time of each stage:"
  printf '  %s\n' "${stages[@]}"
}
trap report EXIT

begin
bash scripts/install-deps.sh test
end packages
source scripts/compiler-cache.sh

# The tests of failures mount small disks of their own (tmpfs, FUSE) and need root for it. A
# machine whose kernel has FUSE but no /dev/fuse (a container started without the device) gets
# the device node, root's only, as the fuse package would make it. A test that still cannot mount
# its disk is reported by CTest as skipped, never as passed.
if [[ $EUID -eq 0 && ! -e /dev/fuse ]] && grep -qw fuse /proc/filesystems; then
  mknod -m 600 /dev/fuse c 10 229 || echo "note: cannot make /dev/fuse; the tests that need FUSE are skipped" >&2
fi
if [[ $EUID -ne 0 ]]; then
  echo "note: not root; the tests that mount a disk of their own are skipped" >&2
fi

# As many test jobs as the machine gives this process (taskset and cgroup limits count), no more.
jobs="$(nproc)"
preset="${PRESET:-asan}"
begin
cmake --preset "$preset" >/dev/null
cmake --build --preset "$preset"
end build

# The shell's tests need a display; a virtual X server serves each run. The browser tests of the
# page run first and alone: Chromium on a machine loaded by the other tests misses the page
# tests' 10 s action limits. A browser run that still fails is tried once more (CTest prints it).
status=0
begin
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --preset "$preset" -L '^page$' --repeat until-pass:2 "$@" || status=$?
end "page tests"
begin
xvfb-run -a -s "-screen 0 1280x1024x24" \
  ctest --preset "$preset" -j "$jobs" -LE '^(page|fuzz)$' "$@" || status=$?
end tests

# Every parser of outside bytes is fuzzed briefly: the build above also made the libFuzzer
# targets (its libraries carry libFuzzer's coverage), each run over its committed seeds and then
# for GLISSO_FUZZ_SECONDS (an input that fails is kept in build/asan/fuzz/artifacts). The filter
# arguments of the test runs do not apply here.
if [[ "${GLISSO_SKIP_FUZZ:-0}" != 1 ]]; then
  begin
  ctest --preset "$preset" -j "$jobs" -L '^fuzz$' || status=$?
  end fuzzing
fi
exit "$status"
