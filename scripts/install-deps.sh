#!/usr/bin/env bash
# Installs the Debian packages for building ("build") or for building and
# testing ("test") that are not installed yet, through sudo when not run as
# root. With nothing missing it calls no apt-get at all. Safe to run again.
set -euo pipefail
what=${1:-build}
build_packages=(cmake make g++ pkg-config qt6-base-dev qt6-svg-dev libqt6svg6 qt6-wayland libsecret-1-dev libmnl-dev
                libglib2.0-dev)
test_packages=(googletest libgtest-dev libbenchmark-dev gnome-keyring gcr libsecret-tools dbus dbus-bin libglib2.0-bin
               xvfb xauth x11-utils python3 openvpn openssl iproute2 util-linux procps netbase fonts-dejavu-core clang strace
               desktop-file-utils libxcb1-dev)
packages=("${build_packages[@]}")
[ "$what" = test ] && packages+=("${test_packages[@]}")

installed=$(dpkg-query -W -f='${db:Status-Abbrev} ${Package}\n' "${packages[@]}" 2>/dev/null |
            awk '$1 == "ii" { print $2 }' || true)
missing=()
for package in "${packages[@]}"; do
  grep -qxF "$package" <<<"$installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

echo "Installing the missing Debian packages: ${missing[*]}" >&2
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null; then
  as_root=(sudo)
else
  echo "These Debian packages are missing and sudo is not installed; install them as root:" >&2
  echo "  apt-get install ${missing[*]}" >&2
  exit 1
fi
# A fresh machine has no package lists yet.
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q "${missing[@]}"
