#!/usr/bin/env bash
# Sets up, builds and runs every test.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
"$root/scripts/setup.sh" --windows
# Asked for by name: a build tree the run command made has them switched off.
"$root/scripts/build.sh" -DBUILD_TESTING=ON -DTESSAMOR_BUILD_TESTS=ON -DTESSAMOR_BUILD_BENCH=ON
status=0
(cd "${BUILD_DIR:-$root/build}" && ctest --output-on-failure --timeout 300 -j2) || status=$?
# The whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer.
"$root/scripts/test-sanitizers.sh" address thread || status=$?
# The WAV image check and the header rewrite, fuzzed for a bounded time.
"$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}" || status=$?
# The Debian package, checked by lintian and the desktop's validators.
"$root/scripts/package.sh" || status=$?
# The Windows program, cross-built and run under wine.
"$root/scripts/test-windows.sh" || status=$?
exit $status
