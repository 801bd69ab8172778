#!/usr/bin/env bash
# Installs what is missing, builds the launcher with its demo practice bundle and starts it.
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release
exec "$here/build/release/launcher/tandro_hq_launcher" "$@"
