#!/usr/bin/env bash
# Builds the Debian package from a Release tree in build-package/ (or
# $PACKAGE_BUILD_DIR) and checks it: lintian at pedantic level, the
# desktop entry and AppStream metainfo as installed, and that it builds
# byte for byte the same again (a second Release tree beside the first,
# built from scratch later, compared with cmp).
#
# Time stamps in the package (files, archive members, the icons Qt's
# resource compiler packs into the program) are SOURCE_DATE_EPOCH's; when
# it is unset, the time of the last commit (or, outside git, the
# changelog's date).
set -euo pipefail
# CPack gives the package's own members the modes the umask leaves, as
# dpkg-buildpackage would without its own umask 022.
umask 022
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PACKAGE_BUILD_DIR:-$root/build-package}"
source "$root/scripts/quietly.sh"
"$root/scripts/setup.sh" --package
if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
  SOURCE_DATE_EPOCH="$(git -C "$root" log -1 --format=%ct 2>/dev/null ||
    dpkg-parsechangelog -l "$root/packaging/changelog" -STimestamp)"
fi
export SOURCE_DATE_EPOCH

# Builds from scratch into $1 and prints the package's path.
make_package() {
  rm -rf "$1" "$1.log"
  BUILD_DIR="$1" BUILD_TYPE=Release quietly "$1.log" "$root/scripts/build.sh" -DBUILD_TESTING=OFF
  rm -f "$1"/tessamor_*.deb
  (cd "$1" && quietly "$1.log" cpack -G DEB)
  ls "$1"/tessamor_*.deb
}

deb="$(make_package "$build")"
echo "built $deb"

status=0
echo "== reproducible"
again="$(make_package "$build-again")"
if cmp "$deb" "$again"; then
  echo "built twice, the same: $(sha256sum "$deb" | cut -d' ' -f1)"
  rm -rf "$build-again"
else
  echo "the second build ($again) differs from the first" >&2
  status=1
fi

echo "== dependencies"
# The libraries the program is linked with, found by dpkg-shlibdeps:
# without any of them it does not start. A library's package is named by
# its soname, with the suffix a distribution adds when it renames it for
# an ABI change (Debian 13's t64 for 64-bit time, v5 for a C++ ABI), so
# each is looked for as that name with any such suffix.
depends="$(dpkg-deb -f "$deb" Depends)"
echo "$depends"
names="$(tr ',|' '\n\n' <<<"$depends" | sed -E 's/\(.*//; s/[[:space:]]//g')"
for library in libpipewire-0.3-0 libpulse0 libqt6widgets6 libqt6gui6 libqt6core6 libstdc++6 libc6; do
  if ! grep -qxE "${library//+/\\+}(t64|v5)?" <<<"$names"; then
    echo "the package does not depend on $library (nor on it renamed, as ${library}t64): $depends" >&2
    status=1
  fi
done

stage="$build/stage"
rm -rf "$stage"
quietly "$build.log" cmake --install "$build" --prefix "$stage"
echo "== lintian --pedantic"
# Fails on errors, warnings and pedantic tags; informational ones are shown.
lintian --pedantic --display-info --fail-on error,warning,pedantic "$deb" || status=1
echo "== desktop-file-validate"
desktop-file-validate "$stage/share/applications/tessamor.desktop" || status=1
echo "== appstreamcli validate"
# Offline: the home page and screenshot addresses are not checked here.
appstreamcli validate --no-net "$stage"/share/metainfo/*.metainfo.xml || status=1
exit $status
