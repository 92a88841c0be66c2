#!/usr/bin/env bash
# Cross-builds the Windows program and its tests with mingw-w64 into
# build-windows/ (or $WINDOWS_BUILD_DIR). Extra arguments go to CMake, e.g.
# -DBUILD_TESTING=OFF for the .exe alone. Installs what it needs first
# (scripts/setup.sh --windows: mingw-w64, wine, NSIS and the test tools).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${WINDOWS_BUILD_DIR:-$root/build-windows}"
"$root/scripts/setup.sh" --windows

prefix_args=()
case " $* " in
  *" -DBUILD_TESTING=OFF "* | *" -DTESSAMOR_BUILD_TESTS=OFF "*) ;;
  *) prefix_args=(-DCMAKE_PREFIX_PATH="$("$root/scripts/build-gtest-mingw.sh" | tail -n1)") ;;
esac

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$root/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE="${BUILD_TYPE:-RelWithDebInfo}" \
  "${prefix_args[@]}" "$@" >/dev/null
cmake --build "$build" --parallel "$(nproc)"
echo "built $build/ui/tessamor.exe"
