#!/usr/bin/env bash
# Installs what is missing on Debian or Ubuntu. Quick when all is there
# already: apt is only asked for what is missing.
#   setup.sh            building and running the program
#   setup.sh --test     and the tests, benchmarks and fuzzing
#   setup.sh --windows  and the tests, plus the Windows cross-build and wine
#   setup.sh --package  and the Debian package and its checks
#   setup.sh --chroot   debootstrap, for testing on a fresh Debian
set -euo pipefail

# Building and running the program.
packages=(
  build-essential cmake ninja-build pkg-config
  qt6-base-dev libgl-dev
  libpulse-dev libpipewire-0.3-dev
  fonts-dejavu-core
)
test_packages=(
  pulseaudio pulseaudio-utils
  pipewire pipewire-pulse pipewire-bin wireplumber
  libxtst-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  libx11-dev xvfb xdotool x11-utils x11-apps imagemagick
  # xvfb-run, which the Windows tests run under, needs it (xvfb only
  # recommends it).
  xauth
  # Fuzzing: whatever clang the system calls its own, with its libFuzzer.
  clang libclang-rt-dev
  # The accessibility check over AT-SPI.
  at-spi2-core dbus-daemon python3-gi gir1.2-atspi-2.0
  # The packaging files' validators.
  desktop-file-utils appstream
  # The title a Wayland compositor gets: a headless Weston and Qt's plugin.
  weston qt6-wayland
  # The window under dark Qt widget styles. Debian 12's Breeze is for Qt 5
  # only, so there the Breeze case is skipped.
  adwaita-qt6 kde-style-breeze
)
for option in "$@"; do
  case "$option" in
    --test) packages+=("${test_packages[@]}") ;;
    --windows)
      packages+=("${test_packages[@]}"
        mingw-w64 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix
        binutils-mingw-w64-x86-64 wine wine64 googletest nsis)
      ;;
    --package) packages+=(lintian desktop-file-utils appstream dpkg-dev file) ;;
    --chroot) packages+=(debootstrap) ;;
    *) echo "usage: $0 [--test] [--windows] [--package] [--chroot]" >&2; exit 2 ;;
  esac
done

missing=()
for p in $(printf '%s\n' "${packages[@]}" | sort -u); do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done

if ((${#missing[@]})); then
  sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  echo "Installing: ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
