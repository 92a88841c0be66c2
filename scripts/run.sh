#!/usr/bin/env bash
# Sets up, builds and starts the program.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DTESSAMOR_BUILD_TESTS=OFF -DTESSAMOR_BUILD_BENCH=OFF >/dev/null
exec "${BUILD_DIR:-$root/build}/ui/tessamor" "$@"
