#!/usr/bin/env bash
# Sets up, builds and runs every test: on this machine the ordinary build,
# the sanitizer builds, fuzzing, the Debian package and the Windows
# program; then, on a fresh Debian 13 (a debootstrap chroot), the run
# command, the ordinary build's tests, the package and the Windows program
# again, with that system's own tools. Each part says how long it took,
# and shows its error when it fails. TESSAMOR_CHROOT_SUITES names the
# other systems (default "trixie"; empty for none).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
source "$root/scripts/parts.sh"
part "set-up" "$root/scripts/setup.sh" --windows --chroot
part "ordinary build and tests" "$root/scripts/test-plain.sh"
# The whole suite again under AddressSanitizer with UndefinedBehaviorSanitizer,
# and under ThreadSanitizer.
part "AddressSanitizer" "$root/scripts/test-sanitizers.sh" address
part "ThreadSanitizer" "$root/scripts/test-sanitizers.sh" thread
# The WAV image check and the header rewrite, fuzzed for a bounded time.
part "fuzzing" "$root/scripts/fuzz.sh" "${FUZZ_SECONDS:-60}"
# The Debian package, checked by lintian and the desktop's validators.
part "Debian package" "$root/scripts/package.sh"
# The Windows program, cross-built and run under wine.
part "Windows" "$root/scripts/test-windows.sh"
for suite in ${TESSAMOR_CHROOT_SUITES-trixie}; do
  part "fresh $suite: run command, tests, package, Windows" "$root/scripts/test-chroot.sh" "$suite" scripts/test-linux.sh
done
printf '%s\n' "== times:" "${timings[@]}"
exit $status
