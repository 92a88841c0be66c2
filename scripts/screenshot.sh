#!/usr/bin/env bash
# Retakes docs/screenshot.png from the real window under Xvfb (the window
# end-to-end test writes it while it checks the layout).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/build.sh" -DBUILD_TESTING=ON -DTESSAMOR_BUILD_TESTS=ON >/dev/null
(cd "$build" && ctest -R 'RealWindow.ControlsSitInTheirPlaces' --output-on-failure)
cp "$build/tessamor-window.png" "$root/docs/screenshot.png"
