#!/usr/bin/env bash
# Builds the Debian package halvern_VERSION_ARCH.deb from the build tree ./build (or
# $HALVERN_BUILD_DIR) into its package/ folder and checks it with lintian.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh dpkg-dev lintian
build="${HALVERN_BUILD_DIR:-build}"
scripts/build-target.sh halvern halvernctl halvern_icons halvern_docs
rm -f "$build"/package/halvern_*.deb
(cd "$build" && cpack -G DEB)
deb=$(ls "$build"/package/halvern_*.deb)
echo "Checking $deb with lintian…"
lintian --fail-on error --info "$deb"
echo "Built $deb"
