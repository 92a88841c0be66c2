#!/usr/bin/env bash
# Sets up what building and running need, builds the program alone and
# starts it.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh"
# The build is quiet when it works; when it fails, its errors are what the
# user needs to see (and the whole log stays beside the build).
mkdir -p "$build"
log="$build/run-build.log"
if ! "$root/scripts/build.sh" -DBUILD_TESTING=OFF >"$log" 2>&1; then
  grep -E -B2 -A6 'error|Error|FAILED' "$log" | head -80 >&2 || tail -40 "$log" >&2
  echo "run.sh: the build failed; the whole log is in $log" >&2
  exit 1
fi
exec "$build/ui/tessamor" "$@"
