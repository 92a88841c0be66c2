#!/usr/bin/env bash
# Retune latency of the real tessamor.exe under wine, heard at a private
# PulseAudio null sink at 48 kHz: from the key press (End, then Home, on
# the pitch slider, ten times each) to the tone's change at the monitor.
# End puts the tone above the sink's Nyquist frequency, where it fades
# out; Home brings the 46 Hz start-up tone back, fading in. A benchmark
# row, not a test: it says how long, and passes nothing.
#   windows_retune_latency.sh TESSAMOR_EXE WINE
# TESSAMOR_AUDIO is passed on to the program (winmm: the PlaySoundA way).
set -euo pipefail

exe="$(realpath "$1")"
wine="$2"
rate=48000

if [ -z "${DISPLAY:-}" ]; then
  exec xvfb-run -a -s "-screen 0 1024x768x24" bash "$0" "$@"
fi
export WINEDEBUG="${WINEDEBUG:--all}"

fail() { echo "windows_retune_latency: $*" >&2; exit 1; }
source "$(cd "$(dirname "$0")/.." && pwd)/tests/windows/private_sink.sh"
private_sink_start
recording_start "$work/sound.raw"
sleep 0.3

program_start "$wine" "$exe"
sleep 2

# The time is read just before each press, so what is measured includes
# xdotool's own start (a few milliseconds): an upper bound of what a
# user's key costs.
presses=()
for _ in $(seq 1 10); do
  presses+=("end:$(since)")
  xdotool key End
  sleep 0.5
  presses+=("home:$(since)")
  xdotool key Home
  sleep 0.5
done
xdotool key alt+F4
wait "$app_pid" || true
app_pid=""
sleep 0.3
recording_stop

python3 - "$work/sound.raw" "$rate" "${TESSAMOR_AUDIO:-wasapi}" "${presses[@]}" <<'EOF'
import array, math, sys
path, rate, way = sys.argv[1], int(sys.argv[2]), sys.argv[3]
samples = array.array("f")
with open(path, "rb") as f:
    samples.frombytes(f.read())
left = samples[0::2]
w = 2 * math.pi * 46.0 / rate
# A steady sine's amplitude at each sample, from the sample and its
# neighbours: exact for the 46 Hz tone, 0 in silence.
def amplitude(i):
    x = left[i]
    slope = (left[i + 1] - left[i - 1]) / (2 * math.sin(w))
    return math.sqrt(x * x + slope * slope)
presses = [(p.split(":")[0], float(p.split(":")[1])) for p in sys.argv[4:]]
# The set level: the start-up tone's, just before the first press.
first = int(presses[0][1] * rate)
level = sorted(amplitude(i) for i in range(first - rate * 2 // 5, first - rate // 20, 97))[-1]
ends, homes = [], []
for kind, at in presses:
    start = int(at * rate)
    # Only a change from a steady state counts: the tone at its level for
    # the 0.3 s before End, silence for as long before Home (PlaySoundA's
    # loop under wine drops samples now and then, which would pass for a
    # change).
    before = [amplitude(i) for i in range(start - rate * 3 // 10, start)]
    if (kind == "end" and min(before) < 0.5 * level) or (kind == "home" and max(before) > 0.5 * level):
        continue
    for i in range(max(start, 1), min(start + rate // 2, len(left) - 1)):
        a = amplitude(i)
        if (kind == "end" and a < 0.5 * level) or (kind == "home" and a > 0.5 * level):
            (ends if kind == "end" else homes).append(1000.0 * (i - start) / rate)
            break
def row(name, values):
    if not values:
        print(f"| {way}: {name} | not measurable (no steady tone before) |")
        return
    values.sort()
    median = values[len(values) // 2]
    print(f"| {way}: {name} | median {median:.1f} ms, worst {values[-1]:.1f} ms ({len(values)} presses) |")
row("key to the tone's fade-out (End, above Nyquist)", ends)
row("key to the tone's return (Home, 46 Hz)", homes)
EOF
