#!/usr/bin/env bash
# Redraws the banner and the icon. The results are committed; the program
# never draws them at run time. Needs ImageMagick and DejaVu fonts.
set -euo pipefail
cd "$(dirname "$0")"

# One period of a sine across the banner, as the program plays it.
wave=$(python3 - <<'PY'
import math
pts = []
for x in range(10, 261):
    y = 58 - 16 * math.sin((x - 10) / 250 * 2 * math.pi * 2)
    pts.append(f"{x},{y:.1f}")
print(" ".join(f"line {a} {b}" for a, b in zip(pts, pts[1:])))
PY
)

convert -size 270x85 gradient:'#5a2a0c'-'#c9772a' \
  -fill none -stroke '#ffde8f' -strokewidth 3 -draw "$wave" \
  -stroke '#ffffff' -strokewidth 1 -draw "$wave" \
  -stroke none -fill '#ffde8f' -font DejaVu-Sans-Bold -pointsize 22 -annotate +12+28 'ORMIK' \
  -fill '#ffffff' -font DejaVu-Sans -pointsize 14 -annotate +102+27 'Tessamor' \
  -fill '#ffde8f' -font DejaVu-Sans -pointsize 10 -annotate +196+27 'Tongenerator' \
  -colors 256 -type Palette BMP3:banner.bmp

icon() { # size strokewidth
  local s=$1 w=$2 pts
  pts=$(python3 - "$s" <<'PY'
import math, sys
s = int(sys.argv[1]); m = s / 8
pts = []
for i in range(0, 41):
    x = m + (s - 2 * m) * i / 40
    y = s / 2 - (s / 2 - m * 1.5) * math.sin(i / 40 * 2 * math.pi)
    pts.append(f"{x:.2f},{y:.2f}")
print(" ".join(f"line {a} {b}" for a, b in zip(pts, pts[1:])))
PY
)
  convert -size "${s}x${s}" xc:none -fill '#c9772a' -stroke '#5a2a0c' -strokewidth 1 \
    -draw "roundrectangle 0,0 $((s-1)),$((s-1)) $((s/5)),$((s/5))" \
    -fill none -stroke '#ffde8f' -strokewidth "$w" -draw "$pts" \
    -colors 256 "PNG32:tessamor-$s.png"
}
icon 16 1.6
icon 32 2.6
icon 48 3.6
convert tessamor-16.png tessamor-32.png -colors 256 tessamor.ico
