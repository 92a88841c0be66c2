#!/usr/bin/env bash
# Builds Release into build-bench/ and runs the benchmarks: synth_bench
# (synthesis cost, Google Benchmark) then sound_bench (what reaches a
# private PulseAudio daemon, and the real program under Xvfb). About two
# minutes. Extra arguments go to synth_bench. Installs what they need
# first (scripts/setup.sh --test: Google Benchmark, the sound servers,
# Xvfb and the test tools).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BENCH_BUILD_DIR:-$root/build-bench}"
"$root/scripts/setup.sh" --test
BUILD_DIR="$build" BUILD_TYPE=Release "$root/scripts/build.sh" \
  -DBUILD_TESTING=ON -DTESSAMOR_BUILD_TESTS=ON -DTESSAMOR_BUILD_BENCH=ON >/dev/null
echo "== synth_bench"
"$build/bench/synth_bench" --benchmark_min_time=0.2 "$@"
echo "== sound_bench"
"$build/bench/sound_bench"
