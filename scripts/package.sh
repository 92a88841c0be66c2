#!/usr/bin/env bash
# Builds the Debian package from a Release tree in build-package/ (or
# $PACKAGE_BUILD_DIR) and checks it: lintian at pedantic level, and the
# desktop entry and AppStream metainfo as installed.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
build="${PACKAGE_BUILD_DIR:-$root/build-package}"
"$root/scripts/setup.sh" --package
BUILD_DIR="$build" BUILD_TYPE=Release "$root/scripts/build.sh" -DBUILD_TESTING=OFF >/dev/null
(cd "$build" && cpack -G DEB >/dev/null)
deb="$(ls -t "$build"/tessamor_*.deb | head -n1)"
echo "built $deb"

status=0
stage="$build/stage"
rm -rf "$stage"
cmake --install "$build" --prefix "$stage" >/dev/null
echo "== lintian --pedantic"
# Fails on errors, warnings and pedantic tags; informational ones are shown.
lintian --pedantic --display-info --fail-on error,warning,pedantic "$deb" || status=1
echo "== desktop-file-validate"
desktop-file-validate "$stage/share/applications/tessamor.desktop" || status=1
echo "== appstreamcli validate"
# Offline: the home page and screenshot addresses are not checked here.
appstreamcli validate --no-net "$stage"/share/metainfo/*.metainfo.xml || status=1
exit $status
