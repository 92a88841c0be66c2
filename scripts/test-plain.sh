#!/usr/bin/env bash
# Sets up, builds and runs the ordinary build's tests: unit, window and
# sound-server tests (no sanitizers, fuzzing, package or Windows). A
# compiler warning in our code fails it as a test would.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
"$root/scripts/setup.sh" --test
mkdir -p "$build"
# Asked for by name: a build tree the run command made has them switched off.
"$root/scripts/build.sh" -DBUILD_TESTING=ON -DTESSAMOR_BUILD_TESTS=ON -DTESSAMOR_BUILD_BENCH=ON \
  2>&1 | tee "$build/build.log"
status=0
if grep -q 'warning:' "$build/build.log"; then
  echo "test-plain.sh: the build gave warnings (above; also in $build/build.log)" >&2
  status=1
fi
(cd "$build" && ctest --output-on-failure --timeout 300 -j2) || status=$?
exit $status
