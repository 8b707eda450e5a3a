#!/usr/bin/env bash
# Installs what is missing, builds the application and starts it. Arguments go to halvern.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/build-target.sh halvern
exec "${HALVERN_BUILD_DIR:-build}/app/halvern" "$@"
