#!/usr/bin/env bash
# Installs what is missing, builds the launcher with its demo practice bundle and starts it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
source scripts/compiler-cache.sh
# A configured build folder reconfigures itself when a CMake file changed: configuring it again
# here would only cost time.
if [[ ! -f build/release/build.ninja ]]; then
  cmake --preset release >/dev/null
fi
cmake --build --preset release
exec "$here/build/release/launcher/tandro_hq_launcher" "$@"
