#!/usr/bin/env bash
# Installs the build packages, builds everything and starts the desktop program.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DWEX_BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
if [ -x "$build/app/dwexvpn" ]; then
  exec "$build/app/dwexvpn" "$@"
fi
echo "Built everything; the desktop program dwexvpn is not part of this build yet." >&2
