#!/usr/bin/env bash
# Installs every Debian and npm package the build and the tests need. Idempotent: a machine
# that already has everything pays for one dpkg query.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"

packages=(
  build-essential cmake ninja-build pkg-config git ccache
  nlohmann-json3-dev libfmt-dev libcurl4-openssl-dev libssl-dev libboost-dev zlib1g-dev
  libsodium-dev libbrotli-dev brotli libsdl2-dev libwebkit2gtk-4.1-dev libgtk-3-dev
  libgtest-dev libgmock-dev libbenchmark-dev ca-certificates
  python3 python3-websockets python3-ubjson coturn stun-server minisign zip unzip openssl
  xvfb xauth xdotool x11-utils openbox imagemagick chromium fonts-inter fonts-noto-cjk
  nodejs strace dbus-x11 at-spi2-core sox
  clang-16 libclang-rt-16-dev llvm
)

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
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

# coturn's package enables a system service; tests start their own instance on loopback.
if command -v systemctl >/dev/null 2>&1; then systemctl disable --now coturn >/dev/null 2>&1 || true; fi

if [[ -f "$here/launcher/ui/package-lock.json" ]]; then
  if [[ ! -d "$here/launcher/ui/node_modules" || "$here/launcher/ui/package-lock.json" -nt "$here/launcher/ui/node_modules/.package-lock.json" ]]; then
    (cd "$here/launcher/ui" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
if [[ -f "$here/testing/node/package-lock.json" ]]; then
  if [[ ! -d "$here/testing/node/node_modules" || "$here/testing/node/package-lock.json" -nt "$here/testing/node/node_modules/.package-lock.json" ]]; then
    (cd "$here/testing/node" && npm ci --no-audit --no-fund --loglevel=error)
  fi
fi
