#!/usr/bin/env bash
# What the shipped .exe carries, read from the file itself: the manifest,
# version and icon resources, the version strings, and imports from
# Windows' own DLLs only (a DLL of the toolchain beside it would be needed
# at run time and is not in the zip).
#   exe_check.sh TESSAMOR_EXE OBJDUMP VERSION
set -euo pipefail
exe="$1" objdump="$2" version="$3"
fail() { echo "FAIL: $*" >&2; exit 1; }

headers="$("$objdump" -p "$exe")"
resources="$(sed -n '/The .rsrc Resource Directory/,$p' <<<"$headers")"
# Types at the top level: 3 icon, 14 icon group, 16 version, 24 manifest.
for type in 0x000003 0x00000e 0x000010 0x000018; do
  grep -Eq "^0[0-9a-f]{2}   Entry: ID: $type," <<<"$resources" || fail "no resource of type $type"
done

allowed='^(kernel32|user32|gdi32|comctl32|winmm|msvcrt|advapi32|shell32|ole32|shlwapi)\.dll$'
while read -r dll; do
  grep -Eqi "$allowed" <<<"$dll" || fail "imports $dll"
done < <(sed -n 's/^\s*DLL Name: //p' <<<"$headers")

texts="$(strings -el "$exe")"
for want in ProductName Tessamor "Tessamor test tone generator" "$version" \
            "Copyright (c) 2026 The Tessamor developers. MIT licence."; do
  grep -Fxq "$want" <<<"$texts" || fail "no version text \"$want\""
done
manifest="$(strings -a "$exe")"
for want in PerMonitorV2 Microsoft.Windows.Common-Controls asInvoker; do
  grep -Fq "$want" <<<"$manifest" || fail "the manifest lacks $want"
done
echo "ok: $(stat -c %s "$exe") bytes"
