#!/usr/bin/env bash
# Runs a Windows program under wine with one of the user's desktop settings
# changed (LogPixels for the display's DPI, WindowMetrics\CaptionHeight for
# the frame), and puts it back afterwards.
#   with_setting.sh SUBKEY NAME TYPE VALUE WINE PROGRAM [ARGS...]
# SUBKEY is under HKCU\Control Panel\Desktop ("" for that key itself).
# Wine reads these when its session (the wineserver and its desktop) starts:
# wine 10 gives the monitor, and so every per-monitor aware window, the DPI
# its session started with. So the session ends after each change, and the
# program, and whatever runs after it, start one of their own with the
# setting as it is then. The session is the whole prefix's: nothing else
# may use the prefix meanwhile.
set -euo pipefail
subkey="$1" name="$2" type="$3" value="$4" wine="$5"
shift 5
key='HKCU\Control Panel\Desktop'
[ -z "$subkey" ] || key="$key\\$subkey"
wineserver="${WINESERVER:-$(dirname "$(command -v "$wine")")/wineserver}"
[ -x "$wineserver" ] || wineserver=wineserver

# reg query prints "NAME TYPE DATA", a DWORD's data as 0x...
previous="$("$wine" reg query "$key" /v "$name" 2>/dev/null | tr -d '\r' |
            awk -v name="$name" '$1 == name { print $3 }' || true)"
[ -z "$previous" ] || [ "$type" != REG_DWORD ] || previous=$((previous))
restore() {
  if [ -n "$previous" ]; then
    "$wine" reg add "$key" /v "$name" /t "$type" /d "$previous" /f >/dev/null 2>&1 || true
  else
    "$wine" reg delete "$key" /v "$name" /f >/dev/null 2>&1 || true
  fi
  "$wineserver" -w || true
}
trap restore EXIT
"$wine" reg add "$key" /v "$name" /t "$type" /d "$value" /f >/dev/null
"$wineserver" -w
"$wine" "$@"
