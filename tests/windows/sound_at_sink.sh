#!/usr/bin/env bash
# What the real tessamor.exe sounds like where the user hears it: played
# under wine to a private PulseAudio server's null sink at RATE, recorded
# at its monitor from before the start to after the exit, and judged by
# sound_check.exe: the start-up tone (pitch, level, purity over 5 s), 20
# Right presses, End and Home, a tone of about 1 kHz, the fades at the
# start and the close, and the exit within 2 s of the close.
#   sound_at_sink.sh TESSAMOR_EXE WINE SOUND_CHECK_EXE RATE [--report]
# With --report nothing is asserted but the exit (TESSAMOR_AUDIO=winmm is
# measured so, for the record). TESSAMOR_AUDIO is passed on to the program.
set -euo pipefail

exe="$(realpath "$1")"
wine="$2"
check="$(realpath "$3")"
rate="$4"
report="${5:-}"
level=0.1 # the window's start-up level, of full scale

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
export WINEDEBUG="${WINEDEBUG:--all}"

fail() { echo "FAIL: $*" >&2; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/private_sink.sh"
private_sink_start
recording_start "$work/sound.raw"
sleep 0.3

program_start "$wine" "$exe"
sleep 7

# Twenty presses of Right: each a retune, all of them at 46 Hz still (the
# lowest positions all round to it), so the stretch is one clean sine.
right0=$(since)
for _ in $(seq 1 20); do xdotool key Right; sleep 0.05; done
right1=$(since)
sleep 0.8
end0=$(since)
xdotool key End
sleep 1
home0=$(since)
xdotool key Home
sleep 1.6
home1=$(since)
# About 1 kHz: from the top, 1600 Page Up presses of two steps each.
xdotool key End
sleep 0.3
xdotool key --delay 1 --repeat 1600 Prior
# The window may take the queued presses in a while after they are sent.
sleep 1
kilo0=$(since)
sleep 2
kilo1=$(since)

xdotool key alt+F4
closed=$(date +%s%N)
ended=""
while [ -z "$ended" ] && [ $(( ($(date +%s%N) - closed) / 1000000 )) -lt 20000 ]; do
  kill -0 "$app_pid" 2>/dev/null || ended=$(( ($(date +%s%N) - closed) / 1000000 ))
  sleep 0.02
done
[ -n "$ended" ] || fail "tessamor.exe still runs 20 s after Alt+F4"
status=0
wait "$app_pid" || status=$?
app_pid=""
sleep 0.5
recording_stop
echo "[ measured ] ${TESSAMOR_AUDIO:-wasapi} at $rate Hz: the program exited $ended ms after Alt+F4"
[ "$status" -eq 0 ] || { cat "$work/app.log"; fail "tessamor.exe exited with $status"; }

at() { awk "BEGIN { printf \"%.3f\", $1 }"; }
checks=(span
  "steady:+0.5:+5.9:46:0.01"
  "steady:$(at "$right0 - 0.1"):$(at "$right1 + 0.4"):46:0.01"
  "steady:$(at "$home0 + 0.5"):$(at "$home1"):46:0.01"
  "steady:$(at "$kilo0"):$(at "$kilo1"):0:800-1250")
# Above 48 kHz's Nyquist frequency the top pitch is silence by design.
if [ "$rate" -gt 48528 ]; then
  checks+=("flow:$(at "$end0 - 0.2"):$(at "$home1"):24264")
fi
if [ -n "${TESSAMOR_SINK_KEEP:-}" ]; then cp "$work/sound.raw" "$TESSAMOR_SINK_KEEP"; fi
sound="$(winepath -w "$work/sound.raw" 2>/dev/null)"
status=0
"$wine" "$check" "$sound" "$rate" "$level" $report "${checks[@]}" || status=$?
if [ -z "$report" ]; then
  [ "$ended" -le 2000 ] || fail "the program exited $ended ms after the close"
  [ "$status" -eq 0 ] || fail "the sound at the sink is not right"
fi
echo "ok"
