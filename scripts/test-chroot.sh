#!/usr/bin/env bash
# Runs one of this tree's scripts on a fresh minimal Debian (a debootstrap
# chroot of SUITE: bookworm, trixie, ...), as a new user's machine would:
# nothing installed but the base system, so the script's own set-up has to
# bring everything. The tree's files (tracked and untracked, not ignored)
# are copied in; nothing comes back out but the script's output and status.
#
#   test-chroot.sh SUITE [SCRIPT [ARGS...]]     default: scripts/test.sh
#
# In there test.sh tries no further systems (no chroot in the chroot).
#
# Needs root (debootstrap, chroot and mounts). Caches, under
# $TESSAMOR_CHROOT_CACHE (default /var/cache/tessamor-chroot), the base
# system as debootstrap made it and the packages apt downloaded; every run
# starts from the base system all the same. The mirror is the one this
# machine's apt uses (or $TESSAMOR_MIRROR).
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
[ $# -ge 1 ] || { echo "usage: $0 SUITE [SCRIPT [ARGS...]]" >&2; exit 2; }
suite="$1"
shift
[ $# -ge 1 ] || set -- scripts/test.sh

if [ "$(id -u)" -ne 0 ]; then
  exec sudo --preserve-env=TESSAMOR_CHROOT_CACHE,TESSAMOR_MIRROR,FUZZ_SECONDS "$0" "$suite" "$@"
fi
command -v debootstrap >/dev/null || "$root/scripts/setup.sh" --chroot

mirror="${TESSAMOR_MIRROR:-}"
if [ -z "$mirror" ]; then
  # The first Debian archive this machine's apt reads, in either format.
  mirror="$({ cat /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null || true; } |
    sed -n -E 's#^URIs:[[:space:]]*([^[:space:]]*/debian)/?$#\1#p; s#^deb[[:space:]]+(\[[^]]*\][[:space:]]+)?([^[:space:]]*/debian)/?[[:space:]].*#\2#p' |
    head -1)"
fi
mirror="${mirror:-http://deb.debian.org/debian}"

cache="${TESSAMOR_CHROOT_CACHE:-/var/cache/tessamor-chroot}"
base="$cache/$suite-minbase.tar"
archives="$cache/$suite-archives"
mkdir -p "$cache" "$archives/partial"
if [ ! -s "$base" ]; then
  echo "== debootstrap $suite from $mirror"
  fresh="$(mktemp -d /var/tmp/tessamor-debootstrap.XXXXXX)"
  if ! debootstrap --variant=minbase "$suite" "$fresh" "$mirror" >"$cache/$suite-debootstrap.log" 2>&1; then
    tail -20 "$cache/$suite-debootstrap.log" >&2
    rm -rf --one-file-system "$fresh"
    exit 1
  fi
  tar -C "$fresh" -cf "$base.part" .
  mv "$base.part" "$base"
  rm -rf --one-file-system "$fresh"
fi

dir="$(mktemp -d /var/tmp/tessamor-$suite.XXXXXX)"
mounts=()
cleanup() {
  # Whatever the script left running in there (servers, Xvfb) goes first,
  # or the mounts stay busy.
  for link in /proc/[0-9]*/root; do
    [ "$(readlink "$link" 2>/dev/null)" = "$dir" ] || continue
    pid="${link#/proc/}"
    kill -KILL "${pid%/root}" 2>/dev/null || true
  done
  sleep 0.2
  local i
  for ((i = ${#mounts[@]} - 1; i >= 0; i--)); do
    umount "${mounts[i]}" 2>/dev/null || umount -l "${mounts[i]}" 2>/dev/null || true
  done
  # --one-file-system: should a mount have stayed, what is behind it is
  # the host's and stays too.
  rm -rf --one-file-system "$dir"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

tar -C "$dir" -xf "$base"
mount_in() { # TYPE TARGET [OPTIONS...] or bind SOURCE TARGET
  local kind="$1" target
  if [ "$kind" = bind ]; then
    target="$dir$3"
    mount --bind "$2" "$target"
  else
    target="$dir$2"
    mount -t "$kind" "$kind" "$target" "${@:3}"
  fi
  mounts+=("$target")
}
# The chroot's own /dev (debootstrap made its nodes) with its own ptys and
# shared memory, so nothing in there reaches the host's.
mount_in proc /proc
mount_in devpts /dev/pts -o newinstance,ptmxmode=0666
mount_in tmpfs /dev/shm
mount_in tmpfs /tmp
mount_in bind "$archives" /var/cache/apt/archives

cp /etc/resolv.conf "$dir/etc/resolv.conf" 2>/dev/null || true
echo "deb $mirror $suite-updates main" >>"$dir/etc/apt/sources.list"
# Packages installed in there start no services.
printf '#!/bin/sh\nexit 101\n' >"$dir/usr/sbin/policy-rc.d"
chmod 755 "$dir/usr/sbin/policy-rc.d"

mkdir -p "$dir/src/tessamor"
if git -C "$root" rev-parse --git-dir >/dev/null 2>&1; then
  git -C "$root" ls-files -z -co --exclude-standard |
    (cd "$root" && xargs -0 tar --no-recursion --ignore-failed-read -cf - 2>/dev/null) | tar -C "$dir/src/tessamor" -xf -
else
  tar -C "$root" --exclude='./build*' -cf - . | tar -C "$dir/src/tessamor" -xf -
fi

echo "== $suite: $*"
status=0
chroot "$dir" /usr/bin/env -i HOME=/root TERM="${TERM:-dumb}" LANG=C.UTF-8 \
  PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
  ${FUZZ_SECONDS:+FUZZ_SECONDS="$FUZZ_SECONDS"} TESSAMOR_CHROOT_SUITES= \
  /bin/bash -c 'cd /src/tessamor && exec "$@"' bash "$@" </dev/null || status=$?
echo "== $suite: $* exited with $status"
exit $status
