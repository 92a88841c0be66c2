#!/usr/bin/env bash
# Builds everything with AddressSanitizer + UndefinedBehaviorSanitizer, and
# again with ThreadSanitizer, and runs the whole test suite under each.
# Any report fails the run. Usage: test-sanitizers.sh [address|thread]...
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
kinds=("$@")
source "$root/scripts/quietly.sh"
[ ${#kinds[@]} -gt 0 ] || kinds=(address thread)

status=0
for kind in "${kinds[@]}"; do
  build="$root/build-$kind"
  echo "== $kind sanitizer build"
  BUILD_DIR="$build" BUILD_TYPE=Debug quietly "$build.log" "$root/scripts/build.sh" \
    -DTESSAMOR_SANITIZE="$kind" -DBUILD_TESTING=ON -DTESSAMOR_BUILD_TESTS=ON -DTESSAMOR_BUILD_BENCH=OFF
  (
    cd "$build"
    export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1"
    export LSAN_OPTIONS="suppressions=$root/tests/sanitizers/lsan.supp:print_suppressions=0"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    # Real-time figures mean nothing in an instrumented Debug build.
    export TESSAMOR_SANITIZED=1
    # Every module's accesses are checked, libpulse's included (see
    # tsan.supp).
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:suppressions=$root/tests/sanitizers/tsan.supp"
    # The sound servers' tests (PulseAudio and PipeWire) one at a time: an
    # instrumented build on two cores can starve the player's stream when
    # two of them share the machine.
    # The Wayland title test is left to the other builds under the thread
    # sanitizer: Qt's Wayland client runs threads of its own, built without
    # the sanitizer, whose reports (Qt's own arrays shared between them)
    # say nothing of this program; the title itself is the same in every
    # build.
    skip=()
    [ "$kind" != thread ] || skip=(-E '^e2e\.wayland_title$')
    result=0
    ctest --output-on-failure --timeout 600 -j2 -LE "pulse|pipewire" "${skip[@]}" || result=1
    ctest --output-on-failure --timeout 600 -j1 -L "pulse|pipewire" || result=1
    exit $result
  ) || status=1
done
exit $status
