#!/usr/bin/env bash
# Renders the main window with a few sample machines to docs/main-window.png (offscreen, so no
# display is needed). Pass another path to write elsewhere.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build="${HALVERN_BUILD_DIR:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build "$build" --target halvern_screenshot --parallel "$(nproc)"
output="${1:-docs/main-window.png}"
mkdir -p "$(dirname "$output")"
QT_QPA_PLATFORM="${QT_QPA_PLATFORM:-offscreen}" "$build/app/halvern_screenshot" "$output"
echo "Wrote $output"
