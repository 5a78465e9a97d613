#!/usr/bin/env bash
# Sets everything up and runs the whole test suite: a warnings-as-errors build,
# the same suite under AddressSanitizer + UndefinedBehaviorSanitizer, and the
# device link library's tests under ThreadSanitizer.
#
# The suites mostly wait on devices, servers and time-outs rather than compute,
# so each one runs while the next preset builds at a lower priority, and ctest
# runs more tests at once than there are CPUs.
set -euo pipefail
cd "$(dirname "$0")/.."
start=$(date +%s)
bash scripts/install-deps.sh
bash scripts/format.sh --check
jobs=$(nproc)
tests_at_once=$((jobs * 3))
logs=$(mktemp -d)
trap 'rm -rf "$logs"' EXIT

stamp() { echo "=== $(($(date +%s) - start)) s: $*"; }

# build_preset PRESET [NICENESS [TARGET...]]
build_preset() {
  local preset=$1 niceness=${2:-0}
  shift $(($# < 2 ? $# : 2))
  stamp "build: $preset"
  cmake --preset "$preset" >/dev/null
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  nice -n "$niceness" cmake --build --preset "$preset" -j "$jobs" "${targets[@]}"
}

# Runs a suite in the background, its report kept until it ends.
declare -A suite_pids=()
start_suite() {
  local name=$1; shift
  stamp "tests: $name"
  "$@" >"$logs/$name.log" 2>&1 &
  suite_pids[$name]=$!
}
finish_suite() {
  local name=$1 status=0
  wait "${suite_pids[$name]}" || status=$?
  cat "$logs/$name.log"
  stamp "tests: $name ended with status $status"
  return "$status"
}
asan_env=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

build_preset ci
start_suite ci ctest --test-dir build/ci --output-on-failure -j "$tests_at_once"
build_preset asan 15 || { finish_suite ci || true; exit 1; }
finish_suite ci

# The link library's ThreadSanitizer run is short: it goes beside the AddressSanitizer suite.
start_suite asan "${asan_env[@]}" ctest --test-dir build/asan --output-on-failure -j "$tests_at_once"
build_preset tsan 15 axolon_tests axolon_usb_tests usb_double_tests || { finish_suite asan || true; exit 1; }
start_suite tsan env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$((jobs * 2))" -L link
status=0
finish_suite tsan || status=1
finish_suite asan || status=1
[ "$status" -eq 0 ] || exit 1
stamp "all passed"
