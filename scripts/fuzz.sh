#!/usr/bin/env bash
# Builds the fuzz targets with clang (libFuzzer, AddressSanitizer,
# UndefinedBehaviorSanitizer) into build-fuzz/ (or $FUZZ_BUILD_DIR) and runs
# each for a bounded time. Usage: fuzz.sh [seconds per target, default 60]
# The seeds in fuzz/corpus/ are copied, never written: what a run learns
# stays in the build folder, and a crash leaves its input there too.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
seconds="${1:-60}"
build="${FUZZ_BUILD_DIR:-$root/build-fuzz}"
targets=(wav_image header_rewrite)

"$root/scripts/setup.sh" --test
# The system's own clang (clang-14 on Debian 12, clang-19 on Debian 13),
# else the newest versioned one there is.
compiler="${FUZZ_CXX:-$(command -v clang++ || true)}"
if [ -z "$compiler" ]; then
  compiler="$(compgen -c clang++- | grep -E '^clang\+\+-[0-9]+$' | sort -t- -k2 -n | tail -1)"
fi
[ -n "$compiler" ] || { echo "fuzz.sh: no clang++ found" >&2; exit 1; }
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_CXX_COMPILER="$compiler" \
  -DTESSAMOR_BUILD_FUZZ=ON -DTESSAMOR_BUILD_TESTS=OFF -DTESSAMOR_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --parallel "$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS="detect_leaks=1:abort_on_error=1"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
status=0
for target in "${targets[@]}"; do
  corpus="$build/corpus/$target"
  artifacts="$build/artifacts/$target"
  mkdir -p "$corpus" "$artifacts"
  log="$build/$target.log"
  start=$(date +%s)
  "$build/fuzz/fuzz_$target" "$corpus" "$root/fuzz/corpus/$target" \
    -max_total_time="$seconds" -max_len=8192 -timeout=10 -rss_limit_mb=2048 \
    -print_final_stats=1 -artifact_prefix="$artifacts/" >"$log" 2>&1 || status=1
  end=$(date +%s)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$log" | tail -1)
  echo "fuzz_$target: ${runs:-?} executions in $((end - start)) s (${rate:-?}/s), corpus $(ls "$corpus" | wc -l) inputs"
  if [ $status -ne 0 ]; then
    tail -40 "$log"
    echo "fuzz_$target failed; the input is in $artifacts/ (full log: $log)"
    break
  fi
done
exit $status
