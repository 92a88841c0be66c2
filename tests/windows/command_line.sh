#!/usr/bin/env bash
# --version and --help of the real tessamor.exe under wine: the text goes
# to stdout where a shell sends it there, the exit status is 0, and no
# window is left waiting to be closed (a started program would outlast
# the time limit).
#   command_line.sh TESSAMOR_EXE WINE VERSION
set -euo pipefail
exe="$1" wine="$2" version="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }
export WINEDEBUG="${WINEDEBUG:--all}"

status=0
out="$(timeout 60 "$wine" "$exe" --version)" || status=$?
[ "$status" -eq 0 ] || fail "--version exited with $status"
[ "$out" = "tessamor $version" ] || fail "--version printed \"$out\""
out="$(timeout 60 "$wine" "$exe" --help)" || status=$?
[ "$status" -eq 0 ] || fail "--help exited with $status"
grep -q '^Usage: tessamor.exe' <<<"$out" || fail "--help printed: $out"
echo "ok: tessamor $version"
