#!/bin/sh
# Runs the program on its own display, session bus and accessibility bus,
# with Qt's AT-SPI bridge on, and checks it with atspi_window_check.py.
# Usage: atspi_session.sh <bus launcher> <program> <check script> (inside xvfb-run and
# dbus-run-session, which the test command provides).
set -eu
launcher=$1
program=$2
check=$3
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
export XDG_RUNTIME_DIR="$(mktemp -d)"
# On a loaded machine the display may still be starting.
tries=0
until xdpyinfo >/dev/null 2>&1; do
  tries=$((tries + 1))
  [ $tries -lt 100 ] || { echo "no display $DISPLAY" >&2; exit 1; }
  sleep 0.1
done
"$launcher" --launch-immediately &
bus=$!
"$program" &
pid=$!
status=0
/usr/bin/python3 "$check" "$(basename "$program")" || status=$?
kill "$pid" "$bus" 2>/dev/null || true
wait "$pid" 2>/dev/null || true
rm -rf "$XDG_RUNTIME_DIR"
exit $status
