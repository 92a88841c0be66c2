#!/bin/sh
# Runs the program on a private headless Weston and checks the title it
# hands the compositor: every xdg_toplevel.set_title the program sends, read
# from libwayland's own log of the requests, must be the caption exactly,
# also after the window has been shown and drawn.
# Usage: wayland_title_session.sh <weston> <program> <caption>
set -eu
weston=$1
program=$2
caption=$3

runtime="$(mktemp -d)"
chmod 700 "$runtime"
pids=""
cleanup() {
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  rm -rf "$runtime"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- the program's Wayland log (requests and events):" >&2
  grep -a -E 'set_title|set_app_id|attach|configure|error|^[^[]' "$runtime/program.log" >&2 || true
  echo "--- Weston's log:" >&2
  cat "$runtime/weston.log" >&2 || true
  exit 1
}

# Its own runtime and configuration folders: no weston.ini of the user's,
# and no other compositor's socket in reach.
export XDG_RUNTIME_DIR="$runtime" XDG_CONFIG_HOME="$runtime"
unset DISPLAY
# Weston 10 (Debian 12) knows the backend only by its module's name; later
# ones take that as well as the short "headless".
"$weston" --backend=headless-backend.so --socket=tessamor-test --idle-time=0 >"$runtime/weston.log" 2>&1 &
pids="$pids $!"
tries=0
until [ -S "$runtime/tessamor-test" ]; do
  tries=$((tries + 1))
  [ $tries -lt 200 ] || fail "Weston did not start"
  sleep 0.05
done

# No sound server: the window works without one. Under AddressSanitizer
# no leak check: Qt's Wayland plugin leaves its Wayland objects to the end
# of the process, some allocated from a plugin already unloaded by then,
# which leaves no library to name in a suppression; the tests under X11
# check the program's own allocations.
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0" \
WAYLAND_DISPLAY=tessamor-test QT_QPA_PLATFORM=wayland WAYLAND_DEBUG=client \
  PULSE_SERVER=unix:/nonexistent \
  "$program" >"$runtime/program.log" 2>&1 &
program_pid=$!
pids="$pids $program_pid"

# Drawn: a buffer attached to a surface after the compositor's first configure.
tries=0
until grep -a -q -E 'xdg_surface[@#][0-9]+\.ack_configure' "$runtime/program.log" \
    && grep -a -q -E 'wl_surface[@#][0-9]+\.attach\(wl_buffer' "$runtime/program.log"; do
  tries=$((tries + 1))
  kill -0 "$program_pid" 2>/dev/null || fail "the program ended before its window was drawn"
  [ $tries -lt 400 ] || fail "the window was not drawn within 20 s"
  sleep 0.05
done
# Whatever the program does once its event loop runs (the application's
# display name is set after the window is shown) comes within this.
sleep 1
kill -TERM "$program_pid"
status=0
wait "$program_pid" || status=$?
[ "$status" -eq 0 ] || fail "the program ended with status $status on SIGTERM"

titles="$(grep -a -o -E 'xdg_toplevel[@#][0-9]+\.set_title\(.*\)' "$runtime/program.log" \
  | sed -E 's/^[^(]*\("?//; s/"?\)$//')"
[ -n "$titles" ] || fail "the program never sent xdg_toplevel.set_title"
echo "set_title requests:"
echo "$titles" | sed 's/^/  /'
echo "$titles" | while IFS= read -r title; do
  [ "$title" = "$caption" ] || { echo "FAIL: a title of \"$title\", not \"$caption\"" >&2; exit 1; }
done || fail "the title differs from the caption"
echo "every title is the caption"
