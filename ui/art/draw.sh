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

# The icon: a rounded tile with one period of a sine across it. The sine's
# stroke grows with the size; the small sizes keep the outline one pixel.
icon_path() { # size -> the sine as "x,y" points
  python3 - "$1" <<'PY'
import math, sys
s = float(sys.argv[1]); m = s / 8
pts = []
for i in range(0, 41):
    x = m + (s - 2 * m) * i / 40
    y = s / 2 - (s / 2 - m * 1.5) * math.sin(i / 40 * 2 * math.pi)
    pts.append(f"{x:.2f},{y:.2f}")
print(" ".join(pts))
PY
}

icon() { # size
  local s=$1 pts w border
  pts=$(icon_path "$s")
  w=$(awk -v s="$s" 'BEGIN { printf "%.1f", 0.6 + s / 16 }')
  border=$(( s > 48 ? s / 48 : 1 ))
  convert -size "${s}x${s}" xc:none -fill '#c9772a' -stroke '#5a2a0c' -strokewidth "$border" \
    -draw "roundrectangle 0,0 $((s-1)),$((s-1)) $((s/5)),$((s/5))" \
    -fill none -stroke '#ffde8f' -strokewidth "$w" \
    -draw "stroke-linecap round stroke-linejoin round polyline $pts" \
    -colors 256 -define png:exclude-chunks=date,time "PNG32:tessamor-$s.png"
}
for size in 16 24 32 48 64 128 256; do
  icon "$size"
done

# The scalable icon, drawn on a 256 px grid like the largest PNG.
cat >tessamor.svg <<SVG
<?xml version="1.0" encoding="UTF-8"?>
<svg xmlns="http://www.w3.org/2000/svg" width="256" height="256" viewBox="0 0 256 256">
  <rect x="2.5" y="2.5" width="251" height="251" rx="51" ry="51"
        fill="#c9772a" stroke="#5a2a0c" stroke-width="5"/>
  <polyline points="$(icon_path 256)"
            fill="none" stroke="#ffde8f" stroke-width="16.6" stroke-linecap="round"
            stroke-linejoin="round"/>
</svg>
SVG

# What the Windows build embeds (and the Qt build shows as the window icon).
convert tessamor-16.png tessamor-24.png tessamor-32.png tessamor-48.png tessamor-256.png tessamor.ico
