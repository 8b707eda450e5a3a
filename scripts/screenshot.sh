#!/usr/bin/env bash
# Renders the main window with a few sample machines to docs/main-window.png, and the same with
# its Machine menu open to docs/machine-menu.png (offscreen, so no display is needed). Pass other
# paths to write elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build-target.sh halvern_screenshot
output="${1:-docs/main-window.png}"
menu_output="${2:-docs/machine-menu.png}"
mkdir -p "$(dirname "$output")" "$(dirname "$menu_output")"
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "${HALVERN_BUILD_DIR:-build}/app/halvern_screenshot" "$output" "$menu_output"
echo "Wrote $output and $menu_output"
