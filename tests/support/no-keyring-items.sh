#!/usr/bin/env bash
# Fails when the test environment's keyring still holds items of the
# program's schema: every test clears what it stored. Runs after all tests.
set -euo pipefail
left=$(secret-tool search --all xdg:schema org.dwexvpn.credentials 2>&1 || true)
if grep -q '^\[/' <<<"$left"; then
  echo "keyring items left behind by the tests:"
  echo "$left"
  exit 1
fi
echo "no keyring items left behind"
