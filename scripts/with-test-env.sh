#!/usr/bin/env bash
# Runs a command inside a private test environment: fresh HOME and XDG
# folders, a private D-Bus session with an unlocked gnome-keyring, an Xvfb
# display and Qt's offscreen platform. Everything started here is stopped
# when the command ends.
set -euo pipefail
[ $# -gt 0 ] || { echo "usage: $0 command [args...]" >&2; exit 2; }

work=$(mktemp -d /tmp/dwex-test-env.XXXXXX)
xvfb_pid=
cleanup() {
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

export HOME="$work/home"
export XDG_CONFIG_HOME="$HOME/.config" XDG_DATA_HOME="$HOME/.local/share" XDG_CACHE_HOME="$HOME/.cache"
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME"
mkdir -m 700 "$XDG_RUNTIME_DIR"
export QT_QPA_PLATFORM=${QT_QPA_PLATFORM:-offscreen}

if command -v Xvfb >/dev/null; then
  exec {fd}<> <(:)
  Xvfb -displayfd "$fd" -screen 0 1600x1000x24 -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  read -r -t 10 display <&"$fd" && export DISPLAY=":$display" || true
fi

# The keyring daemon lives as long as the private bus; dbus-run-session ends
# both when the command returns. The unlock prompter that the bus starts gets
# no display, so a prompt fails at once instead of waiting on Xvfb for ever.
# The password has no line end, so that a test can type it into a prompt.
export DWEX_TEST_KEYRING_PASSWORD=dwex-test-keyring
status=0
dbus-run-session -- bash -c '
  set -euo pipefail
  dbus-update-activation-environment DISPLAY= WAYLAND_DISPLAY=
  eval "$(printf "%s" "$DWEX_TEST_KEYRING_PASSWORD" | gnome-keyring-daemon --unlock --components=secrets)"
  export GNOME_KEYRING_CONTROL
  exec "$@"
' dwex-test-env "$@" || status=$?
exit $status
