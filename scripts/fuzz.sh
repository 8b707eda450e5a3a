#!/usr/bin/env bash
# Runs one libFuzzer target of a HALVERN_FUZZ build on a working copy of its seed corpus.
#   scripts/fuzz.sh TARGET [libFuzzer options…]   (TARGET: one of scripts/test.sh's fuzzers)
# e.g. scripts/fuzz.sh config -max_total_time=60, or -runs=10000000 -jobs=2 for a long run.
# A finding is written to crash-* / leak-* / timeout-* in the current folder and ends the run
# with a non-zero status.
set -euo pipefail
root="$(cd "$(dirname "$0")/.." && pwd)"
target="${1:?a fuzzer of scripts/test.sh}"
shift
build="${HALVERN_SANITIZE_BUILD_DIR:-build-sanitize}"
case "$build" in /*) ;; *) build="$root/$build" ;; esac
corpus="$build/fuzz/corpus-$target"
mkdir -p "$corpus"
cp -n "$root/fuzz/corpus/$target"/* "$corpus"/
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp"
# A qcow2 header is 104 bytes, a record, a request or a platform file a few hundred, a
# Config.json or a manifest a few kilobytes; a feed or a run of display messages more:
# longer inputs only slow the run.
case "$target" in
  qcow2) max_len=256 ;;
  platform | records | control | qmp) max_len=1024 ;;
  config | snapshots) max_len=4096 ;;
  *) max_len=16384 ;;
esac
dict=()
[ -f "$root/fuzz/$target.dict" ] && dict=(-dict="$root/fuzz/$target.dict")
# The time-out is generous: on a busy machine a starved run is not a hang.
exec "$build/fuzz/halvern_fuzz_${target//-/_}" "${dict[@]}" -max_len="$max_len" \
  -timeout=60 -rss_limit_mb=2048 "$@" "$corpus"
