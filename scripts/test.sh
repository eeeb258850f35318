#!/usr/bin/env bash
# Installs what the tests need, builds everything and runs every test.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
build=${DWEX_BUILD_DIR:-$root/build}
bash "$root/scripts/install-deps.sh" test
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DPEERCTL_SANITIZE=ON -DBUILD_TESTING=ON
cmake --build "$build" -j"$(nproc)"
bash "$root/scripts/with-test-env.sh" \
  ctest --test-dir "$build" --output-on-failure --no-tests=error -j"$(nproc)"
