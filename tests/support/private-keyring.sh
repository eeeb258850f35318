#!/usr/bin/env bash
# Runs a command in the private D-Bus session that scripts/with-test-env.sh
# made, with no display for the keyring's unlock prompter: once a test locks
# the collection there, every Secret Service call fails at once instead of
# waiting for a prompt. Refuses to run anywhere else, so the shared keyring of
# other tests is never locked.
set -euo pipefail
case "${XDG_RUNTIME_DIR:-}" in
  /tmp/dwex-test-env.*) ;;
  *) echo "private-keyring.sh: not inside with-test-env.sh" >&2; exit 2 ;;
esac
dbus-update-activation-environment DISPLAY= WAYLAND_DISPLAY=
unset DISPLAY WAYLAND_DISPLAY
export DWEX_PRIVATE_KEYRING="$XDG_RUNTIME_DIR"
exec "$@"
