#!/usr/bin/env bash
# The Windows program's benchmark rows, under wine on a virtual display,
# heard at a private PulseAudio null sink: retune latency (key to the
# tone's change at the sink) through the audio engine, and through
# PlaySoundA for the record. Builds the .exe alone into build-windows-bench/
# (or $WINDOWS_BUILD_DIR) and shares the tests' wine prefix.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
export WINDOWS_BUILD_DIR="${WINDOWS_BUILD_DIR:-$root/build-windows-bench}"
source "$root/scripts/quietly.sh"
quietly "$WINDOWS_BUILD_DIR/build.log" "$root/scripts/windows.sh" -DBUILD_TESTING=OFF

export WINEPREFIX="${WINEPREFIX:-$root/build-deps/wineprefix}"
export WINEDEBUG=-all
export WINEDLLOVERRIDES="mscoree,mshtml="
if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  quietly "$WINEPREFIX.log" xvfb-run -a wineboot --init
  wineserver -w
fi
if ! grep -qs '"Managed"="N"' "$WINEPREFIX/user.reg"; then
  quietly "$WINEPREFIX.log" wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
  wineserver -w
fi

exe="$WINDOWS_BUILD_DIR/ui/tessamor.exe"
echo "| Figure (wine $(wine --version 2>/dev/null | sed 's/^wine-//'), 48 kHz null sink) | Measured |"
echo "|---|---|"
"$root/bench/windows_retune_latency.sh" "$exe" wine
TESSAMOR_AUDIO=winmm "$root/bench/windows_retune_latency.sh" "$exe" wine
wineserver -k 2>/dev/null || true
