#!/usr/bin/env bash
# What a new user of this system meets, checked: the README's run command
# (on a machine without a display it must install, build, and then say in
# one line that there is no display), the ordinary test suite, the Debian
# package with its checks, and the Windows program under this system's
# mingw and wine. Each part says how long it took; all are run, and any
# failure fails the whole. test.sh runs this on a fresh Debian 13 through
# test-chroot.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"
source "$root/scripts/parts.sh"

# On a machine without a display the run command installs, builds, and
# then says so in one line.
run_command() {
  local out result=0
  out="$(mktemp)"
  env -u DISPLAY -u WAYLAND_DISPLAY "$root/scripts/run.sh" >"$out" 2>&1 || result=$?
  echo "   the run command's exit status: $result"
  if [ ! -x "$build/ui/tessamor" ]; then
    cat "$out"
    echo "run.sh did not build the program" >&2
    return 1
  fi
  if ! grep -q '^tessamor: cannot open the display' "$out"; then
    cat "$out"
    echo "the program did not say it had no display" >&2
    return 1
  fi
  grep '^tessamor:' "$out"
  rm -f "$out"
}

part "run command, without a display" run_command
part "ordinary build and tests" "$root/scripts/test-plain.sh"
part "Debian package" "$root/scripts/package.sh"
part "Windows" "$root/scripts/test-windows.sh"
echo "== times here:"
printf '  %s\n' "${timings[@]}"
exit $status
