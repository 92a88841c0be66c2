#!/usr/bin/env bash
# The real tessamor.exe under wine: it must open its window, play the sine
# at 46 Hz through the system's sound path, show the window's colour, and
# end when the user closes it.
#   end_to_end.sh TESSAMOR_EXE [WINE]
# Needs pulseaudio and parec, xdotool, ImageMagick and python3. Starts its
# own display when none is set, and always its own sound server with a null
# sink whose monitor is recorded.
set -euo pipefail

exe="$(realpath "$1")"
wine="${2:-wine}"
here="$(cd "$(dirname "$0")" && pwd)"
caption="ORMIK - Tessamor - 2007/2008"
rate=96000

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
export WINEDEBUG="${WINEDEBUG:--all}"

fail() { echo "FAIL: $*" >&2; exit 1; }

# A private sound server, as root too, that nothing else on the machine
# talks to: its only sink is the one recorded here.
source "$here/private_sink.sh"
private_sink_start

record() { # seconds file
  timeout $(($1 + 5)) parec -d tessamor_null.monitor --format=float32le --rate=$rate \
    --channels=2 --raw 2>/dev/null | head -c $(($1 * rate * 8)) >"$2" || true
}

program_start "$wine" "$exe"
window="$app_window"
echo "window $window: $(xdotool getwindowname "$window")"

# The tone: give the sound path a moment, then listen for three seconds.
sleep 1.5
record 3 "$work/tone.raw"
python3 "$here/tone_pitch.py" "$work/tone.raw" $rate 2 46 0.5 || fail "no steady 46 Hz tone"

# The window: its size, and the colour most of it shows. wine draws the
# frame itself without a window manager (313 x 245 with it); under one, the
# X window is the client area: 305 wide and what the caption leaves of the
# height, 218 with the classic one, less with a taller one (211 on wine 10),
# but never less than the lowest controls need (209).
eval "$(xdotool getwindowgeometry --shell "$window")"
echo "geometry: ${WIDTH}x${HEIGHT} at ${X},${Y}"
case "${WIDTH}x${HEIGHT}" in
  313x245) ;;
  305x*) [ "$HEIGHT" -ge 209 ] && [ "$HEIGHT" -le 218 ] || fail "unexpected client size ${WIDTH}x${HEIGHT}" ;;
  *) fail "unexpected window size ${WIDTH}x${HEIGHT}" ;;
esac
# A screenshot of a busy X server now and then fails; take it again.
for attempt in 1 2 3; do
  if import -window root "$work/screen.png" 2>>"$work/screenshot.log" &&
     convert "$work/screen.png" -crop "${WIDTH}x${HEIGHT}+${X}+${Y}" +repage "$work/window.png" \
       2>>"$work/screenshot.log"; then
    break
  fi
  [ "$attempt" -lt 3 ] || fail "no screenshot: $(tail -n 3 "$work/screenshot.log")"
  sleep 0.5
done
# sed reads to the end: head would close the pipe early, and with pipefail
# sort's broken pipe would end the script without a word.
top=$(convert "$work/window.png" -format %c histogram:info:- | sort -rn | sed -n 1p)
echo "most common colour: $top"
total=$((WIDTH * HEIGHT))
count=$(echo "$top" | sed -E 's/^ *([0-9]+):.*/\1/')
case "$top" in
  *"(255,222,143)"*) ;;
  *) fail "the window's colour is not RGB(255,222,143)" ;;
esac
[ $((count * 100 / total)) -ge 40 ] || fail "the window colour covers only $count of $total pixels"
if [ -n "${TESSAMOR_E2E_KEEP:-}" ]; then cp "$work/window.png" "$TESSAMOR_E2E_KEEP"; fi

# Close it as a user would: click into the window's empty margin to make it
# active, then Alt+F4.
xdotool mousemove $((X + 6)) $((Y + HEIGHT - 8)) click 1
sleep 0.3
now() { date +%s%N; }
xdotool key alt+F4
closed=$(now)
# The window goes at once, the sound's fade and the exit may follow.
gone="" ended=""
while [ -z "$ended" ] && [ $(( ($(now) - closed) / 1000000 )) -lt 20000 ]; do
  if [ -z "$gone" ] && [ -z "$(xdotool search --onlyvisible --name "^${caption}\$" 2>/dev/null || true)" ]; then
    gone=$(( ($(now) - closed) / 1000000 ))
  fi
  kill -0 "$app_pid" 2>/dev/null || ended=$(( ($(now) - closed) / 1000000 ))
  sleep 0.02
done
[ -n "$ended" ] || fail "tessamor.exe still runs 20 s after Alt+F4"
gone=${gone:-$ended}
echo "after Alt+F4: the window went after $gone ms, the program after $ended ms"
# It goes before the sound is stopped (about 0.1 s here). Wine's own wait
# for a window manager to confirm a hidden window (2 s, in its managed
# mode with none running) would show here; the prefix is unmanaged.
[ "$gone" -le 1000 ] || fail "the window stayed on screen $gone ms after Alt+F4"
status=0
wait "$app_pid" || status=$?
app_pid=""
[ "$status" -eq 0 ] || { cat "$work/app.log"; fail "tessamor.exe exited with $status"; }
[ -z "$(xdotool search --name "^${caption}\$" 2>/dev/null || true)" ] || fail "the window is still there"
echo "tessamor.exe closed and exited with 0"
