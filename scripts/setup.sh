#!/usr/bin/env bash
# Installs everything the build and the tests need on Debian or Ubuntu.
# Quick when all is there already: apt is only asked for what is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libpulse-dev pulseaudio pulseaudio-utils
  pipewire pipewire-pulse pipewire-bin wireplumber dbus-daemon
  libgtest-dev libgmock-dev libbenchmark-dev
  xvfb xdotool x11-utils x11-apps imagemagick
  fonts-dejavu-core
  clang-14 libclang-rt-14-dev
)
# Cross-building the Windows program and testing it under wine.
if [ "${1:-}" = "--windows" ]; then
  packages+=(
    mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
    binutils-mingw-w64-x86-64 wine wine64 googletest
  )
fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
