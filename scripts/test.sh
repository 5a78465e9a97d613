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

stamp() { echo "=== $(($(date +%s) - start)) s: $*"; }

# Everything this run starts inherits this mark, so that the lab processes of other runs in this
# checkout (others may test beside us) are told apart from ours.
export UPDATER_TEST_RUN="$$-$start"
# Pids of lab processes still running from this checkout's build trees and started by this run.
lab_pids() {
  local root pid
  root=$(printf '%s' "$PWD" | sed 's/[][\.*^$+?(){}|]/\\&/g')
  for pid in $(pgrep -f "^$root/build/[^ ]*/sim_" || true); do
    grep -qzx "UPDATER_TEST_RUN=$UPDATER_TEST_RUN" "/proc/$pid/environ" 2>/dev/null && echo "$pid"
  done
  return 0
}
# A test must stop every process it starts: any left (after a moment for those stopped by their
# parent's death) are listed, killed and fail the run.
lab_left() {
  local left=()
  for _ in $(seq 30); do
    mapfile -t left < <(lab_pids)
    [ "${#left[@]}" -eq 0 ] && return 0
    sleep 0.1
  done
  stamp "FAILED: lab processes left running"
  ps -o pid,ppid,etime,args -p "$(IFS=,; echo "${left[*]}")" || true
  kill -KILL "${left[@]}" 2>/dev/null || true
  return 1
}
trap 'status=$?; lab_left || status=1; rm -rf "$logs"; exit "$status"' EXIT

# build_preset PRESET [NICENESS [TARGET...]]
build_preset() {
  local preset=$1 niceness=${2:-0}
  shift $(($# < 2 ? $# : 2))
  stamp "build: $preset"
  cmake --preset "$preset" >/dev/null
  local targets=()
  [ $# -eq 0 ] || targets=(--target "$@")
  # One job more than CPUs: a CPU is otherwise idle while a link or the test listing runs.
  nice -n "$niceness" cmake --build --preset "$preset" -j "$((jobs + 1))" "${targets[@]}"
}

# Runs a suite in the background, its report kept until it ends; NAME.done marks its end.
declare -A suite_pids=()
failed=0
start_suite() {
  local name=$1; shift
  stamp "tests: $name"
  ( set +e; "$@"; status=$?; touch "$logs/$name.done"; exit "$status" ) >"$logs/$name.log" 2>&1 &
  suite_pids[$name]=$!
}
finish_suite() {
  local name=$1 status=0
  [ -n "${suite_pids[$name]:-}" ] || return 0
  wait "${suite_pids[$name]}" || status=$?
  unset "suite_pids[$name]"
  cat "$logs/$name.log"
  stamp "tests: $name ended with status $status"
  [ "$status" -eq 0 ] || failed=1
}
finish_all() {
  for name in tsan asan-unit asan-e2e ci; do finish_suite "$name"; done
  lab_left || failed=1
  [ "$failed" -eq 0 ] || { stamp "FAILED"; exit 1; }
}
build() { build_preset "$@" || { failed=1; finish_all; }; }
# after SUITE COMMAND...: runs the command once that suite has ended.
after() {
  local name=$1; shift
  while [ ! -e "$logs/$name.done" ]; do sleep 1; done
  "$@"
}
asan_env=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

# The builds are the critical path: they run back to back at a lower priority. Each suite starts
# once its executables are built and the suite before it has ended, so that about three tests per
# CPU run at once; the short tsan run goes beside. The end-to-end tests hold the long waits.
build ci
start_suite ci ctest --test-dir build/ci --output-on-failure -j "$tests_at_once"
build asan 15 e2e_tests
start_suite asan-e2e after ci \
  "${asan_env[@]}" ctest --test-dir build/asan --output-on-failure -j "$tests_at_once" -L e2e
build asan 15
# After the end-to-end tests too: beside them, the i.MX UART fingerprint test failed now and then.
start_suite asan-unit after asan-e2e \
  "${asan_env[@]}" ctest --test-dir build/asan --output-on-failure -j "$tests_at_once" -LE e2e
build tsan 15 axolon_tests axolon_usb_tests usb_double_tests
start_suite tsan env TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
  ctest --test-dir build/tsan --output-on-failure -j "$((jobs * 2))" -L link
finish_all
stamp "all passed"
