#!/usr/bin/env bash
# Installs what building and running the launcher needs, builds the launcher with its demo
# practice bundle and a stand-in disc image, and starts it. Builds no test or benchmark. Outside
# this folder it writes the Debian and npm packages it installs and fills two caches in the home
# folder: ccache's (~/.cache/ccache) and npm's (~/.npm).
set -euo pipefail
here="$(cd "$(dirname "$0")/.." && pwd)"
cd "$here"
bash scripts/install-deps.sh run
source scripts/compiler-cache.sh
# A configured build folder reconfigures itself when a CMake file changed: configuring it again
# here would only cost time.
if [[ ! -f build/run/build.ninja ]]; then
  cmake --preset run >/dev/null
fi
cmake --build --preset run
echo "Demo: at the disc-image step choose $here/build/run/launcher/demo/stand-in-disc.iso and press \"Use it anyway\"."
exec bash scripts/launch-in-session.sh "$here/build/run/launcher/tandro_hq_launcher" "$@"
