#!/usr/bin/env bash
# Installs what is missing, checks the format, builds with warnings as errors, and runs every test; then the library, runtime and interface tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer and a short run of each fuzzer, in a clang build
# of their own (HALVERN_SKIP_SANITIZE=1 leaves that part out).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/install-deps.sh
scripts/check-format.sh
scripts/build.sh -DHALVERN_WERROR=ON
build="${HALVERN_BUILD_DIR:-build}"
export QT_QPA_PLATFORM=offscreen
ctest --test-dir "$build" --output-on-failure --timeout 900 -j "$(nproc)" "$@"

[ "${HALVERN_SKIP_SANITIZE:-0}" = 1 ] && exit 0
sanitize="${HALVERN_SANITIZE_BUILD_DIR:-build-sanitize}"
export HALVERN_SANITIZE_BUILD_DIR="$sanitize"
if [ ! -f "$sanitize/CMakeCache.txt" ]; then
  CC=clang CXX=clang++ cmake -S . -B "$sanitize" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DHALVERN_FUZZ=ON -DHALVERN_BUILD_BENCHMARKS=OFF
fi
core_tests=(tests/library/halvern_library_tests tests/runtime/runtime_engine_test
  tests/runtime/runtime_builder_test tests/runtime/runtime_instance_test)
# The interface's tests, offscreen as above; the display's load the display module of this
# build, and the guest's run it against QEMU.
ui_tests=(tests/ui/main/halvern_ui_main_tests tests/ui/runner/halvern_ui_runner_tests
  tests/ui/newvm/halvern_ui_newvm_tests tests/ui/updates/halvern_ui_updates_tests
  tests/ui/display/halvern_ui_display_tests tests/ui/display/halvern_ui_guest_display_tests)
# One fuzzer a line: scripts/fuzz.sh TARGET runs build-sanitize/fuzz/halvern_fuzz_TARGET
# (dashes as underscores) on fuzz/corpus/TARGET.
fuzzers=(
  config
  snapshots
  qcow2
  platform
  records
  control
  qmp
  appcast
  display
  display-link
  disk
)
fuzz_targets=()
for target in "${fuzzers[@]}"; do fuzz_targets+=("halvern_fuzz_${target//-/_}"); done
cmake --build "$sanitize" --parallel "$(nproc)" --target "${fuzz_targets[@]}" \
  "${core_tests[@]##*/}" "${ui_tests[@]##*/}" halvern_display
export ASAN_OPTIONS="detect_leaks=1"
export LSAN_OPTIONS="suppressions=$PWD/scripts/lsan.supp"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
for test in "${core_tests[@]}"; do
  "$sanitize/$test" --gtest_brief=1
done
# GLib and the libraries the display module loads keep no frame pointers: the fast unwinder
# stops at g_malloc, and a leak's stack would not say whose it is (nor match its suppression).
for test in "${ui_tests[@]}"; do
  ASAN_OPTIONS="$ASAN_OPTIONS:fast_unwind_on_malloc=0" "$sanitize/$test" --gtest_brief=1
done
# About 25 s each keeps the whole command well under an hour on two cores; a long session is
# scripts/fuzz.sh TARGET -max_total_time=3600.
for target in "${fuzzers[@]}"; do
  scripts/fuzz.sh "$target" -max_total_time="${HALVERN_FUZZ_SECONDS:-25}" \
    -print_final_stats=1
done
