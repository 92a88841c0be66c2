#!/usr/bin/env bash
# Builds the Windows program and runs its tests under wine on a virtual
# display: the portable unit tests, the native backend tests and the
# program itself, heard through a private sound server.
# The wine prefix is kept in build-deps/wineprefix (or $WINEPREFIX).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WINDOWS_BUILD_DIR:-$root/build-windows}"
source "$root/scripts/quietly.sh"

quietly "$build/build.log" "$root/scripts/windows.sh" -DBUILD_TESTING=ON -DTESSAMOR_BUILD_TESTS=ON

export WINEPREFIX="${WINEPREFIX:-$root/build-deps/wineprefix}"
export WINEDEBUG=-all
# No Mono or Gecko installer prompts: nothing here needs them.
export WINEDLLOVERRIDES="mscoree,mshtml="
screen=(xvfb-run -a -s "-screen 0 1024x768x24")

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  mkdir -p "$WINEPREFIX"
  echo "creating the wine prefix $WINEPREFIX"
  quietly "$WINEPREFIX.log" "${screen[@]}" wineboot --init
  wineserver -w
fi
# Without a window manager wine would wait for one on every window it
# hides; drawing the frames itself, it does not.
if ! grep -qs '"Managed"="N"' "$WINEPREFIX/user.reg"; then
  quietly "$WINEPREFIX.log" wine reg add 'HKCU\Software\Wine\X11 Driver' /v Managed /d N /f
  wineserver -w
fi

status=0
"${screen[@]}" ctest --test-dir "$build" --output-on-failure --timeout 300 -j2 "$@" || status=$?
wineserver -k 2>/dev/null || true
exit $status
