#!/usr/bin/env bash
# Builds the desktop program and peerctl (installing only missing Debian
# packages, through sudo when not root) and starts the program with the
# options given. Without a display it runs the program's smoke test offscreen
# instead, with the same options. Either way it prints where every picture
# the run saved went.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# Its own folder: the test command builds with other options.
build=${DWEX_RUN_BUILD_DIR:-$root/build-run}
bash "$root/scripts/install-deps.sh" build
if [ ! -f "$build/CMakeCache.txt" ]; then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=OFF
fi
cmake --build "$build" --target dwexvpn peerctl -j"${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}"

program="$build/app/dwexvpn"
picture_folders=("$build/app")
for argument in "$@"; do
  case $argument in
    --capture-directory=*) picture_folders+=("${argument#--capture-directory=}") ;;
  esac
done
started=$(mktemp)
trap 'rm -f "$started"' EXIT

status=0
if [ -n "${DISPLAY:-}" ] || [ -n "${WAYLAND_DISPLAY:-}" ]; then
  "$program" "$@" || status=$?
else
  echo "No display (neither DISPLAY nor WAYLAND_DISPLAY is set): running the smoke test offscreen instead." >&2
  QT_QPA_PLATFORM=offscreen "$program" --smoke-test "$@" || status=$?
fi

found=0
while IFS= read -r picture; do
  echo "Picture: $picture"
  found=1
done < <(find "${picture_folders[@]}" -name '*.png' -newer "$started" 2>/dev/null | sort)
if [ $status -eq 0 ] && [ $found -eq 0 ] && [ -z "${DISPLAY:-}${WAYLAND_DISPLAY:-}" ]; then
  echo "The smoke test wrote no picture." >&2
  exit 1
fi
exit $status
