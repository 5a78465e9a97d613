#!/usr/bin/env bash
# Runs the timing-sensitive end-to-end tests over and over under load, to find the ones that fail
# now and then on a busy machine. Each round runs every selected test once, in a process of its
# own; the failures' output is kept and a table at the end gives each test's runs and failures.
#
#   bash scripts/stress-tests.sh [-n ROUNDS] [--load build|hogs|none] [--nice N] [-j JOBS]
#                                [--build-dir DIR] [--no-build] [GTEST_FILTER]
#
# -n ROUNDS      rounds (default 20)
# --load KIND    what runs beside the tests: hogs, two busy loops per CPU (default); build, a
#                compile of the link library in a scratch build tree, over and over; none
# --nice N       the load's niceness (default 15, as the test command's later builds)
# -j JOBS        tests at once (default 3)
# --build-dir D  the sanitizer build tree holding e2e_tests (default build/asan)
# --no-build     use the build tree as it is
# GTEST_FILTER   the tests (default: recovery, update, discovery behind a router, exclusive use
#                and bounded waits; the fault matrix and the 60 s HTTP stall are left out)
#
# Exit status 1 when any run failed or a process it started outlived it.
set -euo pipefail
cd "$(dirname "$0")/.."

rounds=20
load=hogs
niceness=15
jobs_at_once=3
build_dir=build/asan
build=1
# About a minute a round under the default load on a shared 2-core machine; the HTTP stall
# alone would take 60 s.
filter='Recovery.*:LpcRecoveryFails.*:ImxFingerprint.*:*Late*:Update.*:*UsbReappears.*'
filter+=':DiscoverBehindRouter.*:Exclusive.*:*SerialStreamHeld.*:*TwoUpdates.*:*BoundedWait.*'
filter+=':SerialWriteBound.*:-*HttpServerNeverAnswers'
test_timeout=180

usage() {
  sed -n '/^#   bash/,/^# Exit/s/^# \{0,1\}//p' "$0" >&2
  exit 2
}
while [ $# -gt 0 ]; do
  case $1 in
    -n) rounds=${2:?}; shift 2 ;;
    --load) load=${2:?}; shift 2 ;;
    --nice) niceness=${2:?}; shift 2 ;;
    -j) jobs_at_once=${2:?}; shift 2 ;;
    --build-dir) build_dir=${2:?}; shift 2 ;;
    --no-build) build=0; shift ;;
    -h | --help) usage ;;
    -*) echo "unknown option $1" >&2; usage ;;
    *) filter=$1; shift ;;
  esac
done
case $load in build | hogs | none) ;; *) usage ;; esac
for n in "$rounds" "$niceness" "$jobs_at_once"; do [[ $n =~ ^[0-9]+$ ]] || usage; done
if [ "$rounds" -lt 1 ] || [ "$jobs_at_once" -lt 1 ]; then usage; fi
[ "$(id -u)" -eq 0 ] || echo "warning: not root; the tests that need network namespaces skip" >&2

cpus=$(nproc)
if [ "$build" -eq 1 ]; then
  if [ "$build_dir" = build/asan ]; then
    cmake --preset asan >/dev/null
    cmake --build --preset asan -j "$((cpus + 1))" --target e2e_tests
  else
    [ -e "$build_dir/CMakeCache.txt" ] ||
      cmake -S . -B "$build_dir" -DCMAKE_BUILD_TYPE=Debug -DUPDATER_WERROR=ON \
        -DUPDATER_SANITIZE=address -DUPDATER_TEST_SHARDS=ON >/dev/null
    cmake --build "$build_dir" -j "$((cpus + 1))" --target e2e_tests
  fi
fi
bin=$PWD/$build_dir/e2e_tests
[ -x "$bin" ] || { echo "no $bin: build it or drop --no-build" >&2; exit 2; }

# "Suite." lines, then "  Name  # GetParam() = ..." lines.
tests=()
while IFS= read -r line; do
  case $line in
    "  "*) name=${line#  }; tests+=("$suite${name%%  #*}") ;;
    *) suite=${line%%  #*} ;;
  esac
done < <("$bin" --gtest_list_tests --gtest_filter="$filter")
[ "${#tests[@]}" -gt 0 ] || { echo "no test matches $filter" >&2; exit 2; }

logs=$(mktemp -d "${TMPDIR:-/tmp}/stress-tests.XXXXXX")
echo "stress: ${#tests[@]} tests x $rounds rounds, $jobs_at_once at once, load $load (nice $niceness)"
echo "stress: failures' output in $logs"

# Everything started here carries this mark, so that the end can tell whether any of it is left.
UPDATER_STRESS_RUN="$$-$(date +%s%N)"
export UPDATER_STRESS_RUN
# The load stops by itself after the longest the rounds can take, should the trap not run.
bound=$((rounds * ((${#tests[@]} + jobs_at_once - 1) / jobs_at_once) * (test_timeout + 15) + 600))
load_pids=()  # each the leader of its own process group
load_tree=
declare -A running=() # pid of the test's timeout (its own process group) -> test
asan_env=(env ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1)

# Whether process group $1 has a member that is not a zombie.
group_alive() { ps -e -o pgid=,stat= | awk -v g="$1" '$1 == g && $2 !~ /^Z/ { n++ } END { exit !n }'; }
# Stops process groups by their leaders' pids: TERM, up to 10 s, then KILL.
stop_groups() {
  [ $# -gt 0 ] || return 0
  local pid alive
  for pid in "$@"; do kill -TERM -- "-$pid" 2>/dev/null || kill -TERM "$pid" 2>/dev/null || true; done
  for _ in $(seq 100); do
    alive=0
    for pid in "$@"; do
      group_alive "$pid" && alive=1
    done
    [ "$alive" -eq 0 ] && break
    sleep 0.1
  done
  for pid in "$@"; do kill -KILL -- "-$pid" 2>/dev/null || true; done
  for pid in "$@"; do wait "$pid" 2>/dev/null || true; done
}
# Pids of processes carrying this run's mark, other than this shell and the scan's own.
marked_pids() {
  local dir
  for dir in /proc/[0-9]*; do
    case ${dir#/proc/} in "$$" | "$BASHPID") continue ;; esac
    grep -qzx "UPDATER_STRESS_RUN=$UPDATER_STRESS_RUN" "$dir/environ" 2>/dev/null && echo "${dir#/proc/}"
  done
  return 0
}
cleanup() {
  local status=$? left=()
  trap - EXIT INT TERM
  stop_groups "${!running[@]}" "${load_pids[@]}"
  for _ in $(seq 20); do
    mapfile -t left < <(marked_pids)
    [ "${#left[@]}" -eq 0 ] && break
    sleep 0.1
  done
  if [ "${#left[@]}" -gt 0 ]; then
    echo "stress: processes left running, killed:" >&2
    ps -o pid,ppid,etime,args -p "$(IFS=,; echo "${left[*]}")" >&2 || true
    kill -KILL "${left[@]}" 2>/dev/null || true
    status=1
  fi
  [ -z "$load_tree" ] || rm -rf "$load_tree"
  exit "$status"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# Each load process is started by setsid, which execs it as the leader of a new process group,
# so that stopping the group stops the compiles it started.
case $load in
  hogs)
    for _ in $(seq $((cpus * 2))); do
      # shellcheck disable=SC2016 # expanded by the inner shell
      setsid nice -n "$niceness" bash -c 'end=$((SECONDS + $1)); while [ $SECONDS -lt "$end" ]; do :; done' \
        hog "$bound" &
      load_pids+=($!)
    done
    ;;
  build)
    load_tree=$(mktemp -d "${TMPDIR:-/tmp}/stress-load.XXXXXX")
    # shellcheck disable=SC2016 # expanded by the inner shell
    setsid nice -n "$niceness" bash -c '
      cmake -S "$1" -B "$2" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DUPDATER_WERROR=ON -DBUILD_TESTING=OFF \
        >/dev/null || exit 1
      end=$((SECONDS + $3))
      for ((i = 0; i < 1000 && SECONDS < end; i++)); do
        cmake --build "$2" --target clean >/dev/null
        cmake --build "$2" -j "$4" --target axolon_link >/dev/null
      done' load "$PWD" "$load_tree" "$bound" "$((cpus + 1))" >"$logs/load-build.log" 2>&1 &
    load_pids+=($!)
    ;;
esac

# Milliseconds as seconds with one decimal.
seconds() { printf '%d.%d' $(($1 / 1000)) $(($1 % 1000 / 100)); }
declare -A runs=() failures=() skips=() slowest=() last=() failed_logs=()
# Ends one run: its result into the table, its log kept when it failed.
finish() {
  local pid=$1 status=$2 test=${running[$1]} log started took
  unset "running[$pid]"
  log=${logs_of[$pid]}
  started=${started_at[$pid]}
  took=$((($(date +%s%N) - started) / 1000000))
  runs[$test]=$((${runs[$test]:-0} + 1))
  last[$test]=$took
  [ "$took" -le "${slowest[$test]:-0}" ] || slowest[$test]=$took
  if [ "$status" -eq 0 ]; then
    if grep -q '^\[  SKIPPED \]' "$log"; then
      skips[$test]=$((${skips[$test]:-0} + 1))
    fi
    rm -f "$log"
    printf '%-4s %6s s  %s\n' ok "$(seconds "$took")" "$test"
  else
    [ "$status" -ne 124 ] || echo "stress: killed after ${test_timeout} s" >>"$log"
    failures[$test]=$((${failures[$test]:-0} + 1))
    failed_logs[$test]+="${failed_logs[$test]:+ }$log"
    printf '%-4s %6s s  %s (status %d, %s)\n' FAIL "$(seconds "$took")" "$test" "$status" "$log"
  fi
}
declare -A logs_of=() started_at=()
start_time=$(date +%s)
order=("${tests[@]}")
for round in $(seq "$rounds"); do
  echo "--- round $round/$rounds ($(($(date +%s) - start_time)) s)"
  for test in "${order[@]}"; do
    while [ "${#running[@]}" -ge "$jobs_at_once" ]; do
      status=0
      wait -n -p done_pid "${!running[@]}" || status=$?
      finish "$done_pid" "$status"
    done
    log=$logs/round$round-${test//\//_}.log
    # timeout puts itself and the test in a process group of their own, and on its own
    # time-out or a TERM signals that whole group, the test's simulators included.
    timeout -k 10 "$test_timeout" "${asan_env[@]}" "$bin" --gtest_filter="$test" >"$log" 2>&1 &
    running[$!]=$test
    logs_of[$!]=$log
    started_at[$!]=$(date +%s%N)
  done
  # Rounds do not overlap: a round's last tests end before the next round starts.
  while [ "${#running[@]}" -gt 0 ]; do
    status=0
    wait -n -p done_pid "${!running[@]}" || status=$?
    finish "$done_pid" "$status"
  done
  # The longest first next round, so that the round does not wait on one long test at its end.
  mapfile -t order < <(for test in "${tests[@]}"; do echo "${last[$test]} $test"; done | sort -rn | cut -d' ' -f2-)
done

width=4
for test in "${tests[@]}"; do [ "${#test}" -le "$width" ] || width=${#test}; done
any_failed=0
{
  echo
  echo "stress: $rounds rounds in $(($(date +%s) - start_time)) s, load $load (nice $niceness)"
  printf '%-*s %5s %8s %7s %9s  %s\n' "$width" test runs failures skipped slowest "logs of failures"
  for test in "${tests[@]}"; do
    printf '%-*s %5d %8d %7d %7s s  %s\n' "$width" "$test" "${runs[$test]:-0}" "${failures[$test]:-0}" \
      "${skips[$test]:-0}" "$(seconds "${slowest[$test]:-0}")" "${failed_logs[$test]:-}"
  done
} >"$logs/table.txt"
cat "$logs/table.txt"
for test in "${tests[@]}"; do [ "${failures[$test]:-0}" -eq 0 ] || any_failed=1; done
[ "$any_failed" -eq 0 ] || exit 1
