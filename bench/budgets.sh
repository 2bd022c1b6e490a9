#!/usr/bin/env bash
# What each budget of units in flight costs and buys: builds tavrin with each budget (MiB a
# core), then times each build on tables of many units (pzstd's frames, bzip2's blocks, and
# bgzip's members when bgzip is installed) on one and two cores, in alternating rounds, with
# each format's own tester beside it. Prints the best wall time and the peak resident memory.
#
#   bench/budgets.sh [ROUNDS] [BUDGETS...]      e.g. bench/budgets.sh 7 6 8 12 16 24
#
# BENCH_DIR (default /tmp/tavrin-bench) holds the builds and the tables; each build is brought up
# to date with the source first. BENCH_PEER=OLD/tavrin is timed beside the budgets, as "peer"
# (another build, such as the one before a change); BENCH_CORES (default "1 2") the cores run on.
set -euo pipefail
repo=$(cd "$(dirname "$0")/.." && pwd)
rounds=${1:-7}
shift || true
budgets=("$@")
[ ${#budgets[@]} -gt 0 ] || budgets=(6 8 12 16 24)
work=${BENCH_DIR:-/tmp/tavrin-bench}
mkdir -p "$work"

for budget in "${budgets[@]}"; do
  build=$work/build-budget-$budget
  if [ ! -f "$build/CMakeCache.txt" ]; then
    echo "building with $budget MiB a core ..."
    cmake -S "$repo" -B "$build" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
      -DCMAKE_CXX_FLAGS="-DTAVRIN_UNIT_MIB_PER_CORE=$budget" >/dev/null
  fi
  cmake --build "$build" --target tavrin --parallel "$(nproc)" >/dev/null
done
commands=("${budgets[@]}")
declare -A program
for budget in "${budgets[@]}"; do
  program[$budget]=$work/build-budget-$budget/tavrin
done
if [ -n "${BENCH_PEER:-}" ]; then
  commands+=(peer)
  program[peer]=$BENCH_PEER
fi

table=$work/table-2000000.bkp
[ -s "$table" ] || python3 "$repo/bench/generate_table.py" 2000000 >"$table"
tables=()
[ -s "$table.pzstd.zst" ] || pzstd -q -p 2 -c "$table" >"$table.pzstd.zst"
tables+=("$table.pzstd.zst:zstd -qt")
[ -s "$table.bz2" ] || bzip2 -9 -c "$table" >"$table.bz2"
tables+=("$table.bz2:bzip2 -t")
if command -v bgzip >/dev/null; then
  [ -s "$table.bgzip.gz" ] || bgzip -c "$table" >"$table.bgzip.gz"
  tables+=("$table.bgzip.gz:gzip -t")
fi

# Best wall time and peak memory of one command, over the rounds' runs given to it.
declare -A best peak
run() {
  local key=$1
  shift
  local out seconds kib
  out=$({ /usr/bin/time -f '%e %M' "$@" >/dev/null; } 2>&1 | tail -n 1)
  seconds=${out% *}
  kib=${out#* }
  if [ -z "${best[$key]:-}" ] || awk "BEGIN { exit !($seconds < ${best[$key]}) }"; then
    best[$key]=$seconds
  fi
  if [ -z "${peak[$key]:-}" ] || [ "$kib" -gt "${peak[$key]}" ]; then
    peak[$key]=$kib
  fi
}

for cores in ${BENCH_CORES:-1 2}; do
  cpus=$(seq -s, 0 $((cores - 1)))
  for entry in "${tables[@]}"; do
    file=${entry%%:*}
    tester=${entry#*:}
    for round in $(seq 1 "$rounds"); do
      order=("${commands[@]}")
      if ((round % 2 == 0)); then
        mapfile -t order < <(printf '%s\n' "${commands[@]}" | tac)
      fi
      for key in "${order[@]}"; do
        rm -rf "$work/out" && mkdir "$work/out"
        run "$cores $file $key" taskset -c "$cpus" "${program[$key]}" -q -x 13 -C "$work/out" \
          "$file"
      done
      # shellcheck disable=SC2086 # the tester's words
      run "$cores $file tester" taskset -c "$cpus" $tester "$file"
    done
    for key in tester "${commands[@]}"; do
      printf '%s core(s)  %-24s %-8s best %6s s  peak %4s MiB\n' "$cores" "$(basename "$file")" \
        "$key" "${best[$cores $file $key]}" "$((${peak[$cores $file $key]} / 1024))"
    done
  done
done
