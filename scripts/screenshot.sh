#!/usr/bin/env bash
# Renders the main window with a few sample machines to docs/main-window.png (offscreen, so no
# display is needed). Pass another path to write elsewhere; with --snapshots after it, the
# picture is a machine's Snapshots section instead.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build-target.sh halvern_screenshot
output="${1:-docs/main-window.png}"
mkdir -p "$(dirname "$output")"
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "${HALVERN_BUILD_DIR:-build}/app/halvern_screenshot" "$output" "${@:2}"
echo "Wrote $output"
