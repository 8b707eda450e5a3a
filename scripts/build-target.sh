#!/usr/bin/env bash
# Configures ./build (or $HALVERN_BUILD_DIR) when needed and builds the named targets only.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${HALVERN_BUILD_DIR:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
fi
for target in "$@"; do
  cmake --build "$build" --target "$target" --parallel "$(nproc)"
done
