#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Arguments go to halvern.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
build="${HALVERN_BUILD_DIR:-build}"
if [ ! -f "$build/CMakeCache.txt" ]; then
  generator=()
  command -v ninja >/dev/null && generator=(-G Ninja)
  cmake -S . -B "$build" "${generator[@]}" -DCMAKE_BUILD_TYPE="${CMAKE_BUILD_TYPE:-RelWithDebInfo}"
fi
cmake --build "$build" --target halvern --parallel "$(nproc)"
exec "$build/app/halvern" "$@"
