#!/usr/bin/env bash
# Sets up what building and running need, builds the program alone and
# starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh"
"$root/scripts/build.sh" -DBUILD_TESTING=OFF >/dev/null
exec "${BUILD_DIR:-$root/build}/ui/tessamor" "$@"
