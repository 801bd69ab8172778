#!/usr/bin/env bash
# Installs the Debian and npm packages that a purpose needs:
#   install-deps.sh run    building and running the launcher (the README's run command)
#   install-deps.sh test   everything the build, the tests, the benchmarks and the fuzzers need
#   install-deps.sh machine-archives   test's, and what scripts/zip-machine-archives.sh reads
# Idempotent: a machine that already has everything pays for one dpkg query and touches nothing.
# It never starts, stops or reconfigures a service of the system.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
purpose="${1:-test}"

run_packages=(
  build-essential cmake ninja-build pkg-config ccache ca-certificates
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libboost-dev zlib1g-dev
  libsodium-dev libbrotli-dev brotli libsdl2-dev libwebkit2gtk-4.1-dev libgtk-3-dev libicu-dev
  python3 nodejs fonts-inter fonts-noto-cjk dbus-daemon
)
test_packages=(
  git libgtest-dev libgmock-dev libbenchmark-dev
  python3-websockets python3-ubjson coturn stun-server minisign zip unzip openssl
  xvfb xauth xdotool x11-utils openbox imagemagick chromium
  strace dbus-x11 at-spi2-core sox fusefat dosfstools python3-fusepy
  clang-16 libclang-rt-16-dev llvm libarchive-tools p7zip-full time ffmpeg
)
# Python with its wheels and test archives, a JDK and Go: their archives, and Go's and Java's
# readers of the zip fuzzer's long run.
machine_archive_packages=(python3-pip-whl libpython3.11-testsuite default-jdk-headless golang-go)
case "$purpose" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  machine-archives) packages=("${run_packages[@]}" "${test_packages[@]}" "${machine_archive_packages[@]}") ;;
  *) echo "usage: $0 [run|test|machine-archives]" >&2; exit 2 ;;
esac

# One query for all of them: a package dpkg has never heard of is not in its answer at all.
declare -A installed=()
while read -r name status; do
  [[ "$status" == "install ok installed" ]] && installed["${name%%:*}"]=1
done < <(dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true)
missing=()
for p in "${packages[@]}"; do
  [[ -n "${installed[$p]:-}" ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  as_root=()
  if ((EUID != 0)); then
    if ! command -v sudo >/dev/null 2>&1; then
      echo "These Debian packages are missing; install them as root and run this again:" >&2
      echo "  apt-get install ${missing[*]}" >&2
      exit 1
    fi
    as_root=(sudo)
  fi
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
  "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# npm ci only when the lock file is newer than what node_modules was installed from.
npm_ci() {
  local dir="$here/$1"
  [[ -f "$dir/package-lock.json" ]] || return 0
  if [[ ! -d "$dir/node_modules" || "$dir/package-lock.json" -nt "$dir/node_modules/.package-lock.json" ]]; then
    (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error)
  fi
}
npm_ci launcher/ui
if [[ "$purpose" != run ]]; then
  npm_ci testing/node
fi
