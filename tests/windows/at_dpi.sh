#!/usr/bin/env bash
# Runs a Windows program under wine with the display set to another DPI,
# which wine reads per process from the user's LogPixels; the setting is put
# back afterwards. TESSAMOR_TEST_DPI tells the program what to expect.
#   at_dpi.sh DPI WINE PROGRAM [ARGS...]
set -euo pipefail
dpi="$1" wine="$2"
shift 2
key='HKCU\Control Panel\Desktop'

previous="$("$wine" reg query "$key" /v LogPixels 2>/dev/null | tr -d '\r' |
            awk '$1 == "LogPixels" { print $3 }' || true)"
[ -z "$previous" ] || previous=$((previous))
restore() {
  if [ -n "$previous" ]; then
    "$wine" reg add "$key" /v LogPixels /t REG_DWORD /d "$previous" /f >/dev/null 2>&1 || true
  else
    "$wine" reg delete "$key" /v LogPixels /f >/dev/null 2>&1 || true
  fi
}
trap restore EXIT
"$wine" reg add "$key" /v LogPixels /t REG_DWORD /d "$dpi" /f >/dev/null
TESSAMOR_TEST_DPI="$dpi" "$wine" "$@"
