#!/usr/bin/env bash
# Builds the bench preset and runs every benchmark several times, then prints one table:
# each figure's median and range over the runs, its target and whether the median holds.
#
#   bash bench/run.sh [runs]          (as root: the lab's network namespaces; default 5 runs)
#   BENCH_ONLY="update_bench download_bench" bash bench/run.sh 3
#
# Each benchmark prints "FIGURE<TAB>name<TAB>value<TAB>unit<TAB>target" lines (bench/BenchFigure.h);
# a benchmark that fails is named and its figures are left out. Exit status: 0 when every target
# holds, 2 when one does not, 1 when a benchmark failed.
set -euo pipefail
cd "$(dirname "$0")/.."
runs=${1:-5}
case $runs in '' | *[!0-9]* | 0) echo "usage: bench/run.sh [runs]" >&2; exit 1 ;; esac
[ "$(id -u)" -eq 0 ] || { echo "bench/run.sh: run as root (network namespaces)" >&2; exit 1; }

bash scripts/install-deps.sh
build_log=$(mktemp)
if ! { cmake --preset bench && cmake --build --preset bench -j "$(nproc)"; } >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  rm -f "$build_log"
  echo "bench/run.sh: the bench build failed" >&2
  exit 1
fi
rm -f "$build_log"

bin=build/bench
# name and arguments of one run; the benches that repeat inside are given one round a run here
all=(
  "bird_load_bench"
  "download_bench"
  "bench_link_idle_cpu"
  "bench_link_roundtrip"
  "discover_bench 3"
  "update_bench 1"
  "recovery_bench 1"
)
selected=()
for entry in "${all[@]}"; do
  name=${entry%% *}
  if [ -z "${BENCH_ONLY:-}" ] || [[ " $BENCH_ONLY " == *" $name "* ]]; then selected+=("$entry"); fi
done

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
failed=0
start=$(date +%s)
echo "bench/run.sh: $runs runs each on $(nproc) CPUs, load average $(cut -d' ' -f1-3 /proc/loadavg) at the start"
for entry in "${selected[@]}"; do
  read -r -a argv <<<"$entry"
  name=${argv[0]}
  for ((i = 1; i <= runs; i++)); do
    printf '  %-22s run %d of %d\n' "$name" "$i" "$runs" >&2
    status=0
    "$bin/$name" "${argv[@]:1}" >"$out/run.txt" 2>"$out/err.txt" || status=$?
    # update_bench answers 2 when a target of its own does not hold: its figures still count
    if [ "$status" -ne 0 ] && ! { [ "$name" = update_bench ] && [ "$status" -eq 2 ]; }; then
      echo "bench/run.sh: $name failed (status $status):" >&2
      tail -n 5 "$out/err.txt" >&2
      failed=1
      continue
    fi
    grep -P '^FIGURE\t' "$out/run.txt" | sed "s/^FIGURE\t/$name\t/" >>"$out/figures.tsv" || true
  done
done
echo "load average $(cut -d' ' -f1-3 /proc/loadavg) at the end, $(($(date +%s) - start)) s"
echo

[ -s "$out/figures.tsv" ] || { echo "bench/run.sh: no figures" >&2; exit 1; }
set +e
awk -F'\t' '
  function holds(v, t,   op, n) {
    if (t == "-") return "-"
    split(t, p, " "); op = p[1]; n = p[2] + 0
    if (op == "<=") return v <= n ? "yes" : "NO"
    if (op == "<")  return v <  n ? "yes" : "NO"
    if (op == ">=") return v >= n ? "yes" : "NO"
    if (op == ">")  return v >  n ? "yes" : "NO"
    return "?"
  }
  {
    key = $2
    if (!(key in count)) { order[++figures] = key; unit[key] = $4; target[key] = $5; bench[key] = $1 }
    values[key, ++count[key]] = $3 + 0
  }
  END {
    printf "%-58s %12s %25s %-8s %-10s %s\n", "figure", "median", "range", "unit", "target", "holds"
    missed = 0
    for (f = 1; f <= figures; f++) {
      k = order[f]; n = count[k]
      for (i = 1; i <= n; i++) v[i] = values[k, i]
      for (i = 2; i <= n; i++) { x = v[i]; for (j = i - 1; j >= 1 && v[j] > x; j--) v[j + 1] = v[j]; v[j + 1] = x }
      med = n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
      h = holds(med, target[k])
      if (h == "NO") missed = 1
      printf "%-58s %12.4g %12.4g .. %-9.4g %-8s %-10s %s\n", k, med, v[1], v[n], unit[k], target[k], h
    }
    exit missed ? 2 : 0
  }' "$out/figures.tsv"
table=$?
set -e
[ "$failed" -eq 0 ] || exit 1
exit "$table"
