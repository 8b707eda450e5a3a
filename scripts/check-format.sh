#!/usr/bin/env bash
# Fails when a C++ file differs from what .clang-format makes of it, or includes a header of another
# top-level folder without naming the folder; --fix rewrites them instead.
set -euo pipefail
cd "$(dirname "$0")/.."
mapfile -t files < <(git ls-files '*.cpp' '*.h')
if [ "${1:-}" = --fix ]; then
  scripts/qualify-includes.py --fix
  clang-format -i "${files[@]}"
  exit 0
fi
scripts/qualify-includes.py
if ! clang-format --dry-run -Werror "${files[@]}"; then
  echo "Some files are not formatted: run scripts/check-format.sh --fix" >&2
  exit 1
fi
