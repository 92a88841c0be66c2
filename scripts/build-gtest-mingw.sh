#!/usr/bin/env bash
# Builds GoogleTest from Debian's source package for Windows with the mingw
# toolchain and installs it into a cache folder (printed on the last line),
# for CMAKE_PREFIX_PATH. A second run with the same sources and toolchain
# does nothing.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
src="${GTEST_SOURCE_DIR:-/usr/src/googletest}"
cache="${GTEST_MINGW_CACHE:-$root/build-deps}"
prefix="$cache/gtest-mingw"
work="$cache/gtest-mingw-build"
toolchain="$root/cmake/mingw-w64-x86_64.cmake"
source "$root/scripts/quietly.sh"

[ -f "$src/CMakeLists.txt" ] || { echo "GoogleTest sources not found at $src (apt-get install googletest)" >&2; exit 1; }

# What the cached build was made from: rebuild when any of it changes.
stamp="$( { dpkg-query -W -f='${Version}' googletest 2>/dev/null || true
            cat "$toolchain"
            x86_64-w64-mingw32-g++-posix --version | head -n1; } | sha256sum | cut -d' ' -f1)"
if [ -f "$prefix/.stamp" ] && [ "$(cat "$prefix/.stamp")" = "$stamp" ] \
   && [ -f "$prefix/lib/cmake/GTest/GTestConfig.cmake" ]; then
  echo "$prefix"
  exit 0
fi

rm -rf "$work" "$prefix"
cmake -S "$src" -B "$work" -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
  -DCMAKE_BUILD_TYPE=Release \
  -DCMAKE_INSTALL_PREFIX="$prefix" \
  -DBUILD_GMOCK=ON -DINSTALL_GTEST=ON -DBUILD_SHARED_LIBS=OFF >/dev/null
quietly "$work.log" cmake --build "$work" --parallel "$(nproc)"
quietly "$work.log" cmake --install "$work"
rm -rf "$work"
echo "$stamp" >"$prefix/.stamp"
echo "$prefix"
