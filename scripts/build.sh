#!/usr/bin/env bash
# Configures and builds Halvern in ./build (or $HALVERN_BUILD_DIR).
set -euo pipefail
cd "$(dirname "$0")/.."
build="${HALVERN_BUILD_DIR:-build}"
generator=()
command -v ninja >/dev/null && [ ! -f "$build/CMakeCache.txt" ] && generator=(-G Ninja)
cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}" "$@"
cmake --build "$build" --parallel "$(nproc)"
