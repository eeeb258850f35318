#!/usr/bin/env bash
# Installs the build packages, builds everything and starts the desktop
# program. Without a display it runs the program's smoke test offscreen
# instead and says where the picture went.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DWEX_BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh" build
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo
cmake --build "$build" -j"$(nproc)"
program="$build/app/dwexvpn"
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  exec "$program" "$@"
fi
echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the smoke test offscreen instead." >&2
rm -f "$build/app/smoke.png"
QT_QPA_PLATFORM=offscreen "$program" --smoke-test
if [ -f "$build/app/smoke.png" ]; then
  echo "Picture of the window: $build/app/smoke.png"
else
  echo "The smoke test wrote no picture." >&2
  exit 1
fi
