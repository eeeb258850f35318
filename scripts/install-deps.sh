#!/usr/bin/env bash
# Installs the Debian packages for building ("build") or for building and
# testing ("test"). Safe to run again.
set -euo pipefail
what=${1:-build}
build_packages=(cmake make g++ pkg-config qt6-base-dev qt6-svg-dev libqt6svg6 libsecret-1-dev libmnl-dev libglib2.0-dev)
test_packages=(googletest libgtest-dev libbenchmark-dev gnome-keyring libsecret-tools dbus dbus-bin libglib2.0-bin
               xvfb xauth python3 openvpn iproute2 util-linux procps netbase fonts-dejavu-core clang)
packages=("${build_packages[@]}")
[ "$what" = test ] && packages+=("${test_packages[@]}")
export DEBIAN_FRONTEND=noninteractive
apt-get update -q
apt-get install -y -q "${packages[@]}"
