#!/usr/bin/env bash
# The audio engine player's own close, heard at a private null sink under
# wine: wasapi_tone.exe plays the start-up tone and lets the player go
# while it plays (the window stops the tone first, so its close never
# shows this). The last audible sample must be a fade's (at most 1/50 of
# the level), and the close must end within the policy's limit.
#   player_close.sh WASAPI_TONE_EXE WINE SOUND_CHECK_EXE RATE
set -euo pipefail
tone="$(realpath "$1")"
wine="$2"
check="$(realpath "$3")"
rate="$4"
export WINEDEBUG="${WINEDEBUG:--all}"

fail() { echo "FAIL: $*" >&2; exit 1; }
here="$(cd "$(dirname "$0")" && pwd)"
source "$here/private_sink.sh"
private_sink_start
recording_start "$work/sound.raw"
out="$("$wine" "$tone" 1.5 | tr -d '\r')" || fail "wasapi_tone.exe failed: $out"
sleep 0.5
recording_stop
echo "$out"
took=$(sed -n 's/.*closed in \([0-9]*\) ms/\1/p' <<<"$out")
# The fade (4 ms), the engine's buffer (30 ms under wine) and a buffer of
# silence after it, within the output policy's close limit of 250 ms.
[ -n "$took" ] && [ "$took" -le 250 ] || fail "the close took ${took:-?} ms"
"$wine" "$check" "$(winepath -w "$work/sound.raw" 2>/dev/null)" "$rate" 0.1 span "steady:+0.2:+1.3:46:0.01" ||
  fail "the close is not a fade"
echo "ok"
