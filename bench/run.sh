#!/usr/bin/env bash
# Benchmarks tavrin against the awk one-liners a user would write instead, against reading the
# table alone (wc -l), against passing it through a pipe alone (cat | cat) and against
# decompressing it alone, in alternating rounds on the same
# generated table. Prints median times, peak resident memory and median ratios of paired rounds
# (both sides of a ratio ran in the same round, under the same load); checks that tavrin and awk
# write the same files, and that compressed and piped tables give the same files as the plain one.
#
# usage: bench/run.sh [ROUNDS] [LINES]      (defaults: 7 rounds, 2000000 lines)
# The table and scratch files go to $BENCH_DIR (default /tmp/tavrin-bench); tavrin is built
# in build-bench/ as a Release build. BENCH_PEER=/path/to/another/tavrin adds that binary to
# the rounds (as "peer13"), to compare two builds in the same run; BENCH_MANY=0 leaves out the
# many-ratios rounds (x = 1000 against gawk, BENCH_MANY_ROUNDS of them, default 3: gawk takes
# tens of seconds a round); BENCH_SCALING=0 leaves out the runs on 4 and 16 copies of the table.
set -euo pipefail
rounds=${1:-7}
lines=${2:-2000000}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/tavrin-bench}
mkdir -p "$work"

cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$repo/build-bench" --parallel >/dev/null
tavrin=$repo/build-bench/tavrin

table=$work/table-$lines.bkp
if [ ! -s "$table" ]; then
  echo "generating $table ..."
  python3 "$repo/bench/generate_table.py" "$lines" > "$table.tmp"
  mv "$table.tmp" "$table"
fi
[ -s "$table.gz" ] || gzip -c "$table" > "$table.gz"
[ -s "$table.zst" ] || zstd -q -c "$table" > "$table.zst"

awk_filter='{ a = $2; b = $3; while (b) { t = a % b; a = b; b = t }; p = $2 / a; q = $3 / a; if (p <= 13 && q <= 13) print > (p "_" q "-psr.txt") }'
# With x = 1000 there are about 200,000 files: more than awk may keep open, so each line's file
# is closed after it is appended to.
gawk_filter='{ a = $2; b = $3; while (b) { t = a % b; a = b; b = t }; p = $2 / a; q = $3 / a; if (p <= 1000 && q <= 1000) { f = p "_" q "-psr.txt"; print >> f; close(f) } }'

# run NAME DIR COMMAND...: runs the command in a fresh DIR and appends "NAME MICROSECONDS KIB"
# to $work/times.
run() {
  local name=$1 dir=$2
  shift 2
  rm -rf "$dir" && mkdir -p "$dir"
  local start end
  start=$(date +%s%N)
  (cd "$dir" && /usr/bin/time -f %M -o "$work/rss" "$@" >/dev/null)
  end=$(date +%s%N)
  echo "$name $(((end - start) / 1000)) $(cat "$work/rss")" >>"$work/times"
}

median() { sort -g | awk '{ v[NR] = $1 } END { print (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2 }'; }
ratio() {  # ratio A B: median over rounds of time(A) / time(B)
  paste <(awk -v n="$1" '$1 == n { print $2 }' "$work/times") \
        <(awk -v n="$2" '$1 == n { print $2 }' "$work/times") |
    awk '{ print $1 / $2 }' | median
}
ms() { awk -v n="$1" '$1 == n { print $2 / 1000 }' "$work/times" | median; }
kib() { awk -v n="$1" '$1 == n { print $3 }' "$work/times" | sort -g | tail -1; }
show() { for name in "$@"; do printf '%-12s %10.1f %12s\n' "$name" "$(ms "$name")" "$(kib "$name")"; done; }

: >"$work/times"
cat "$table" "$table.gz" "$table.zst" >/dev/null  # into the page cache
for ((round = 1; round <= rounds; round++)); do
  order="tavrin13 awk tavrin0 wc pipe13 relay gz13 gzip zst13 zstd"
  if [ -n "${BENCH_PEER:-}" ]; then order="$order peer13"; fi
  if ((round % 2 == 0)); then order=$(echo "$order" | tr ' ' '\n' | tac | tr '\n' ' '); fi
  for name in $order; do
    case $name in
      tavrin13) run tavrin13 "$work/out-tavrin" "$tavrin" "$table" 13 ;;
      awk) run awk "$work/out-awk" mawk "$awk_filter" "$table" ;;
      tavrin0) run tavrin0 "$work/out-scan" "$tavrin" "$table" 0 ;;
      wc) run wc "$work/out-wc" wc -l "$table" ;;
      pipe13) run pipe13 "$work/out-pipe" sh -c 'cat "$1" | "$2" /dev/stdin 13' sh "$table" "$tavrin" ;;
      relay) run relay "$work/out-relay" sh -c 'cat "$1" | cat' sh "$table" ;;
      gz13) run gz13 "$work/out-gz" "$tavrin" "$table.gz" 13 ;;
      gzip) run gzip "$work/out-gzip" gzip -dc "$table.gz" ;;
      zst13) run zst13 "$work/out-zst" "$tavrin" "$table.zst" 13 ;;
      zstd) run zstd "$work/out-zstd" zstd -dc "$table.zst" ;;
      peer13) run peer13 "$work/out-peer" "$BENCH_PEER" "$table" 13 ;;
    esac
  done
  if ((round == 1)); then
    for other in awk pipe gz zst; do
      diff -r "$work/out-tavrin" "$work/out-$other" >/dev/null ||
        { echo "tavrin on the plain table and $other differ" >&2; exit 1; }
    done
  fi
done

echo "table: $lines lines, $(($(stat -c %s "$table") / 1048576)) MiB ($(($(stat -c %s "$table.gz") / 1048576)) MiB gzip, $(($(stat -c %s "$table.zst") / 1048576)) MiB zstd), $(cat "$work"/out-tavrin/* | wc -l) lines selected into $(ls "$work/out-tavrin" | wc -l) files at x = 13; $rounds rounds"
printf '%-12s %10s %12s\n' command "median ms" "peak KiB"
show tavrin13 awk tavrin0 wc pipe13 relay gz13 gzip zst13 zstd
printf 'awk / tavrin TABLE 13 (speed-up):                    %.1f\n' "$(ratio awk tavrin13)"
printf 'tavrin TABLE 0 / wc -l (cost over reading):          %.2f\n' "$(ratio tavrin0 wc)"
printf 'cat TABLE | tavrin /dev/stdin 13 / tavrin TABLE 13:  %.2f\n' "$(ratio pipe13 tavrin13)"
printf 'cat TABLE | cat / tavrin TABLE 13 (the pipe alone):  %.2f\n' "$(ratio relay tavrin13)"
printf 'cat TABLE | tavrin /dev/stdin 13 / cat TABLE | cat:  %.2f\n' "$(ratio pipe13 relay)"
printf 'tavrin TABLE.gz 13 / gzip -dc TABLE.gz:              %.2f\n' "$(ratio gz13 gzip)"
printf 'tavrin TABLE.zst 13 / zstd -dc TABLE.zst:            %.2f\n' "$(ratio zst13 zstd)"
if [ -n "${BENCH_PEER:-}" ]; then
  show peer13
  printf 'tavrin 13 / peer 13 (%s): %.2f\n' "$BENCH_PEER" "$(ratio tavrin13 peer13)"
fi

# Many ratios: x = 1000 makes some 200,000 files, each getting a few lines.
if [ "${BENCH_MANY:-1}" = 1 ]; then
  : >"$work/times"
  for ((round = 1; round <= ${BENCH_MANY_ROUNDS:-3}; round++)); do
    order="tavrin1000 gawk1000"
    if ((round % 2 == 0)); then order="gawk1000 tavrin1000"; fi
    for name in $order; do
      case $name in
        tavrin1000) run tavrin1000 "$work/out-many" "$tavrin" "$table" 1000 ;;
        gawk1000) run gawk1000 "$work/out-gawk" gawk "$gawk_filter" "$table" ;;
      esac
    done
    if ((round == 1)); then
      diff -r "$work/out-many" "$work/out-gawk" >/dev/null || { echo "tavrin and gawk differ at x = 1000" >&2; exit 1; }
    fi
  done
  echo "x = 1000: $(find "$work/out-many" -name '*-psr.txt' | wc -l) files; ${BENCH_MANY_ROUNDS:-3} rounds"
  printf '%-12s %10s %12s\n' command "median ms" "peak KiB"
  show tavrin1000 gawk1000
  printf 'gawk / tavrin TABLE 1000 (speed-up):                 %.1f\n' "$(ratio gawk1000 tavrin1000)"
  rm -rf "$work/out-many" "$work/out-gawk"
fi

# Linearity and memory on larger tables made of copies of this one.
if [ "${BENCH_SCALING:-1}" = 1 ]; then
  : >"$work/times"
  for copies in 1 4 16; do
    big=$work/table-x$copies.bkp
    if [ "$copies" = 1 ]; then big=$table; elif [ ! -s "$big" ]; then
      for ((i = 0; i < copies; i++)); do cat "$table"; done >"$big"
    fi
    cat "$big" >/dev/null
    for ((round = 1; round <= 3; round++)); do
      run "x$copies" "$work/out-scale" "$tavrin" "$big" 13
    done
  done
  echo "scaling (tavrin TABLE 13 on 1, 4 and 16 copies; median of 3):"
  base=$(ms x1)
  for copies in 1 4 16; do
    printf '  %2dx: %8.1f ms, %5.2f x the 1x time per copy, peak %s KiB\n' "$copies" "$(ms "x$copies")" \
      "$(awk -v a="$(ms "x$copies")" -v b="$base" -v c="$copies" 'BEGIN { print a / b / c }')" "$(kib "x$copies")"
  done
fi
