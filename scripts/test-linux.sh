#!/usr/bin/env bash
# What a new user of this system meets, checked: the README's run command
# (on a machine without a display it must install, build, and then say in
# one line that there is no display), then the ordinary test suite.
# test.sh runs this on a fresh Debian 13 through test-chroot.sh.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${BUILD_DIR:-$root/build}"

echo "== run command, without a display"
start=$SECONDS
out="$(mktemp)"
status=0
env -u DISPLAY -u WAYLAND_DISPLAY "$root/scripts/run.sh" >"$out" 2>&1 || status=$?
echo "   $((SECONDS - start)) s, exit status $status"
if [ ! -x "$build/ui/tessamor" ]; then
  cat "$out"
  echo "run.sh did not build the program" >&2
  exit 1
fi
if ! grep -q '^tessamor: cannot open the display' "$out"; then
  cat "$out"
  echo "the program did not say it had no display" >&2
  exit 1
fi
grep '^tessamor:' "$out"
rm -f "$out"

echo "== test suite"
start=$SECONDS
status=0
"$root/scripts/test-plain.sh" || status=$?
echo "   $((SECONDS - start)) s"
exit $status
