#!/bin/sh
# Shows what Orca says while the sliders are moved from the keyboard: runs
# the program, speech-dispatcher (into a null sink of a private PulseAudio)
# and Orca with a debug log on a private display and session bus, presses
# keys, and prints each key with the SPEECH OUTPUT lines of Orca's log that
# follow it and the value texts Orca read. Not a test: it waits a fixed
# time per key and judges nothing. Needs orca, speech-dispatcher,
# pulseaudio, Xvfb, xdotool and dbus-run-session.
# Usage: scripts/orca-speech.sh <program> [locale] [log]
# KEYS overrides the keys; the frequency bar has the focus at the start.
set -eu
if [ -z "${ORCA_SPEECH_INNER:-}" ]; then
  ORCA_SPEECH_INNER=1 exec dbus-run-session -- "$0" "$@"
fi
program=$1
locale=${2:-C}
log=${3:-$PWD/orca-speech.log}
export QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 QT_QPA_PLATFORM=xcb
runtime="$(mktemp -d)"
export XDG_RUNTIME_DIR="$runtime" HOME="$runtime/home" XDG_CONFIG_HOME="$runtime/home/.config"
mkdir -p "$HOME"
pids=""
cleanup() {
  # shellcheck disable=SC2086
  [ -z "$pids" ] || kill $pids 2>/dev/null || true
  rm -rf "$runtime"
}
finish() {
  status=$?
  cleanup
  [ "$status" -eq 0 ] || echo "orca-speech.sh: stopped early ($status)" >&2
}
trap finish EXIT
launcher=/usr/libexec/at-spi-bus-launcher
[ -x "$launcher" ] || launcher=/usr/lib/at-spi2-core/at-spi-bus-launcher

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$runtime/display" 2>/dev/null &
pids="$pids $!"
until [ -s "$runtime/display" ]; do sleep 0.05; done
display=$(cat "$runtime/display")
export DISPLAY=":$display"
# speech-dispatcher holds Orca up while it has no sound output.
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no --disable-shm=yes \
  -L module-null-sink -L module-native-protocol-unix >/dev/null 2>&1 &
pids="$pids $!"
export SPEECHD_ADDRESS="unix_socket:$runtime/speechd.sock"
speech-dispatcher -s -t 0 -c unix_socket -S "$runtime/speechd.sock" >/dev/null 2>&1 &
pids="$pids $!"
until [ -S "$runtime/speechd.sock" ]; do sleep 0.05; done
"$launcher" --launch-immediately &
pids="$pids $!"
sleep 0.5
LC_ALL="$locale" LANG="$locale" "$program" >/dev/null 2>&1 &
pids="$pids $!"
window=$(xdotool search --sync --onlyvisible --name '^ORMIK - Tessamor')
orca --debug-file="$log" >/dev/null 2>&1 &
orca=$!
pids="$pids $orca"
sleep 4
xdotool windowfocus --sync "$window" || true
sleep 2
: >"$runtime/keys"
for key in ${KEYS:-End Left Home Right Tab Home Right End Left Home}; do
  echo "$(date +%H:%M:%S.%N) KEY $key" >>"$runtime/keys"
  xdotool key "$key"
  sleep 1.2
done
sleep 2
# Orca writes its log out in blocks and may quit without the last one:
# presses of Shift, which change nothing, push the keys' lines out.
for _ in 1 2 3 4 5 6 7 8; do xdotool key Shift_L; sleep 0.2; done
sleep 1
kill "$orca"
tries=0
while kill -0 "$orca" 2>/dev/null && [ $tries -lt 100 ]; do
  tries=$((tries + 1))
  sleep 0.1
done
/usr/bin/python3 - "$log" "$runtime/keys" <<'PY'
import re, sys
lines = [(line.split()[0][:15], line.split(None, 1)[1].strip()) for line in open(sys.argv[2])]
for line in open(sys.argv[1], errors="replace"):
    found = re.match(r"(\d\d:\d\d:\d\d\.\d+) - (SPEECH OUTPUT: '.*?'|AXValue: (valuetext attribute|Value text) .*)", line)
    if found:
        lines.append((found.group(1), "    " + found.group(2)))
for when, what in sorted(lines):
    print(when, what)
PY
