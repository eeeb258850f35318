#!/usr/bin/env bash
# Runs a command in the private D-Bus session that scripts/with-test-env.sh
# made. Refuses to run anywhere else, so the shared keyring of other tests is
# never locked. There the keyring's unlock prompter has no display, so once a
# test locks the collection every Secret Service call fails at once; with
# --unanswered-prompt the prompter opens on this environment's own X display,
# where nobody ever answers it (the command keeps that display).
set -euo pipefail
case "${XDG_RUNTIME_DIR:-}" in
  /tmp/dwex-test-env.*) ;;
  *) echo "private-keyring.sh: not inside with-test-env.sh" >&2; exit 2 ;;
esac
if [ "${1:-}" = --unanswered-prompt ]; then
  shift
  [ -n "${DISPLAY:-}" ] || { echo "private-keyring.sh: no X display for the prompter" >&2; exit 2; }
  dbus-update-activation-environment DISPLAY="$DISPLAY"
else
  unset DISPLAY WAYLAND_DISPLAY
fi
export DWEX_PRIVATE_KEYRING="$XDG_RUNTIME_DIR"
exec "$@"
