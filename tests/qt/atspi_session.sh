#!/bin/sh
# Runs the program on its own virtual display and accessibility bus, with
# Qt's AT-SPI bridge on, and checks it with atspi_window_check.py.
# Usage (inside dbus-run-session, which gives it its own session bus):
#   atspi_session.sh <Xvfb> <at-spi-bus-launcher> <program> <check script> <locale> [valuetext]
# The program runs in <locale> (its readouts' decimal separator follows
# it: Qt reads the variable itself, no system locale need be installed);
# "valuetext" tells the check that the program's Qt passes the sliders'
# value texts on as object attributes.
set -eu
xvfb=$1
launcher=$2
program=$3
check=$4
locale=$5
valuetext=${6:-}
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
runtime="$(mktemp -d)"
export XDG_RUNTIME_DIR="$runtime"
pids=""
cleanup() {
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT

# The server picks a free display itself and writes its number when ready:
# other test runs on this machine start displays of their own meanwhile.
"$xvfb" -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$runtime/display" 2>/dev/null &
pids="$pids $!"
tries=0
until [ -s "$runtime/display" ]; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] || { echo "the virtual display did not start" >&2; exit 1; }
  sleep 0.05
done
export DISPLAY=":$(cat "$runtime/display")"

"$launcher" --launch-immediately &
pids="$pids $!"
LC_ALL="$locale" LANG="$locale" "$program" &
pids="$pids $!"
/usr/bin/python3 "$check" "$(basename "$program")" "$locale" ${valuetext:+"$valuetext"}
