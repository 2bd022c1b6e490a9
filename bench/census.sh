#!/usr/bin/env bash
# Benchmarks a census of many distinct ratios: tavrin --count against the pipeline a user would
# write instead, cut | sort | uniq -c, on generated tables of N lines whose N ratios are all
# distinct, in alternating rounds. Prints the best times, their ratio, and tavrin's peak
# resident memory against its bound, 16 MiB + 48 bytes a ratio.
#
# usage: bench/census.sh [ROUNDS] [N...]    (defaults: 5 rounds, N = 1000000 2000000)
#        bench/census.sh --help              prints this text
#
# Each table's lines read `9 W H (...)`, W:H reducing to a ratio of its own, in shuffled order,
# its terms up to 7 digits, scaled by 1 to 9 so that they must be reduced.
#
# Environment:
#   BENCH_DIR=DIR      the tables (default /tmp/tavrin-bench), named by N, kept for the next run
#   TAVRIN=PROGRAM     the tavrin to run (default: built in build-bench/, Release, no tests)
#
# Tools: cmake and g++ for the build, python3, GNU time (/usr/bin/time), coreutils.
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,/^set -euo/{/^#/s/^# \{0,1\}//p}' "$0"
  exit 0
fi
rounds=${1:-5}
shift || true
sizes=("$@")
[ ${#sizes[@]} -gt 0 ] || sizes=(1000000 2000000)
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/tavrin-bench}
mkdir -p "$work"

tavrin=${TAVRIN:-}
if [ -z "$tavrin" ]; then
  cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF \
    >/dev/null
  cmake --build "$repo/build-bench" --parallel "$(nproc)" --target tavrin >/dev/null
  tavrin=$repo/build-bench/tavrin
fi

# A table of n lines, each of a ratio no other line has: p runs through 1..n, q is the first
# number coprime to p from a random start, and the lines are shuffled.
make_table() {
  python3 - "$1" <<'EOF'
import math, random, sys
n = int(sys.argv[1])
rng = random.Random(n)
out = []
for i in range(1, n + 1):
    p = i
    q = rng.randint(1, 4 * n)
    while math.gcd(p, q) != 1:
        q += 1
    s = rng.randint(1, 9)
    out.append(f"9 {p * s} {q * s} (1,2,3)(4,5)(6,7,8,9)\n")
rng.shuffle(out)
sys.stdout.write("".join(out))
EOF
}

# Seconds of the best of the given times.
best() { printf '%s\n' "$@" | sort -g | head -n 1; }

# Wall seconds of one run of the command (sh -c), its output thrown away.
seconds() {
  local start end
  start=$(date +%s.%N)
  sh -c "$1" >/dev/null
  end=$(date +%s.%N)
  awk -v a="$start" -v b="$end" 'BEGIN { printf "%.3f\n", b - a }'
}

printf 'tavrin: %s\n' "$tavrin"
for n in "${sizes[@]}"; do
  table=$work/census-$n.bkp
  if [ ! -s "$table" ]; then
    make_table "$n" >"$table.part"
    mv "$table.part" "$table"
  fi
  cat "$table" >/dev/null  # into the page cache
  ratios=$("$tavrin" --count -x 2147483647 "$table" | wc -l)
  [ "$ratios" -eq "$n" ] || { echo "census of $table: $ratios ratios, not $n" >&2; exit 1; }
  count="'$tavrin' --count -x 2147483647 '$table'"
  pipeline="LC_ALL=C cut -d' ' -f2,3 '$table' | LC_ALL=C sort | LC_ALL=C uniq -c"
  tavrin_times=()
  pipeline_times=()
  for ((round = 0; round < rounds; round++)); do
    if ((round % 2 == 0)); then
      tavrin_times+=("$(seconds "$count")")
      pipeline_times+=("$(seconds "$pipeline")")
    else
      pipeline_times+=("$(seconds "$pipeline")")
      tavrin_times+=("$(seconds "$count")")
    fi
  done
  tavrin_best=$(best "${tavrin_times[@]}")
  pipeline_best=$(best "${pipeline_times[@]}")
  peak_kib=$(/usr/bin/time -f %M "$tavrin" --count -x 2147483647 "$table" 2>&1 >/dev/null |
    tail -n 1)
  bound_kib=$(((16 * 1048576 + 48 * n) / 1024))
  printf '\nn = %d distinct ratios (%s, %d MiB), best of %d rounds\n' "$n" "$table" \
    $(($(stat -c %s "$table") >> 20)) "$rounds"
  printf '  tavrin --count -x 2147483647 TABLE        %6.3f s\n' "$tavrin_best"
  printf '  cut -d" " -f2,3 TABLE | sort | uniq -c    %6.3f s\n' "$pipeline_best"
  printf '  ratio, tavrin over the pipeline           %6.3f (target: at most 0.5)\n' \
    "$(awk -v a="$tavrin_best" -v b="$pipeline_best" 'BEGIN { print a / b }')"
  printf '  tavrin peak resident memory %d KiB, bound 16 MiB + 48 B x n = %d KiB: %s\n' \
    "$peak_kib" "$bound_kib" "$([ "$peak_kib" -le "$bound_kib" ] && echo within || echo OVER)"
done
