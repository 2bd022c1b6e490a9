#!/usr/bin/env bash
# Times two builds of tavrin on a table compressed in many units (pzstd's frames, bgzip's members
# where bgzip is installed, bzip2 -9's blocks), each beside the format's own tester decoding it
# alone, best of ROUNDS rounds whose order alternates; and counts their instructions on a plain
# table (cachegrind: x = 13, x = 1000, and through a pipe).
#
# usage: bench/units.sh OLD NEW TABLE [PLAIN_TABLE] [ROUNDS]      (default rounds: 7)
#
# The compressed tables are made once, beside TABLE's name under BENCH_DIR (default
# /tmp/tavrin-units); each run writes into an empty directory, removed after.
set -euo pipefail

if [[ $# -lt 3 ]]; then
  sed -n '2,10p' "$0"
  exit 2
fi
old=$(readlink -f "$1")
new=$(readlink -f "$2")
table=$(readlink -f "$3")
plain=${4:-}
rounds=${5:-7}
dir=${BENCH_DIR:-/tmp/tavrin-units}
mkdir -p "$dir"
base=$dir/$(basename "$table")

# Seconds a command takes, its output thrown away, in a directory of its own.
seconds() {
  local scratch
  scratch=$(mktemp -d "$dir/run.XXXXXX")
  local start end
  start=$(date +%s.%N)
  (cd "$scratch" && "$@" >/dev/null 2>&1) || echo "failed: $*" >&2
  end=$(date +%s.%N)
  rm -rf "$scratch"
  echo "$end - $start" | bc
}

best() { sort -g | head -1; }

# One format: NAME FILE TESTER...
time_format() {
  local name=$1 file=$2
  shift 2
  local t_old=() t_new=() t_tester=()
  for ((round = 0; round < rounds; ++round)); do
    if ((round % 2 == 0)); then
      t_old+=("$(seconds "$old" -x 13 "$file")")
      t_new+=("$(seconds "$new" -x 13 "$file")")
      t_tester+=("$(seconds "$@" "$file")")
    else
      t_tester+=("$(seconds "$@" "$file")")
      t_new+=("$(seconds "$new" -x 13 "$file")")
      t_old+=("$(seconds "$old" -x 13 "$file")")
    fi
  done
  local b_old b_new b_tester
  b_old=$(printf '%s\n' "${t_old[@]}" | best)
  b_new=$(printf '%s\n' "${t_new[@]}" | best)
  b_tester=$(printf '%s\n' "${t_tester[@]}" | best)
  printf '%-8s old %6.3f s  new %6.3f s  %-10s %6.3f s  new/old %.3f  old/tester %.3f  new/tester %.3f\n' \
    "$name" "$b_old" "$b_new" "$1" "$b_tester" "$(echo "$b_new / $b_old" | bc -l)" \
    "$(echo "$b_old / $b_tester" | bc -l)" "$(echo "$b_new / $b_tester" | bc -l)"
}

if command -v pzstd >/dev/null; then
  [[ -s $base.zst ]] || pzstd -q -p 2 -c "$table" >"$base.zst"
  time_format pzstd "$base.zst" zstd -q -t
fi
if command -v bgzip >/dev/null; then
  [[ -s $base.gz ]] || bgzip -@ 2 -c "$table" >"$base.gz"
  time_format bgzip "$base.gz" bgzip -t
fi
[[ -s $base.bz2 ]] || bzip2 -9 -c "$table" >"$base.bz2"
time_format bzip2 "$base.bz2" bzip2 -t

if [[ -n $plain ]]; then
  vg=(valgrind --tool=cachegrind --cache-sim=no --cachegrind-out-file=/dev/null)
  refs() { grep -o 'I *refs: *[0-9,]*' | tr -d ', ' | cut -d: -f2; }
  count() {
    local scratch
    scratch=$(mktemp -d "$dir/run.XXXXXX")
    if [[ $1 == pipe ]]; then
      (cd "$scratch" && "${vg[@]}" "$2" - 13 <"$plain" 2>&1 >/dev/null | refs)
    else
      (cd "$scratch" && "${vg[@]}" "$2" "$plain" "$1" 2>&1 >/dev/null | refs)
    fi
    rm -rf "$scratch"
  }
  for what in 13 1000 pipe; do
    o=$(count "$what" "$old")
    n=$(count "$what" "$new")
    printf 'plain %-5s old %s  new %s  new/old %.5f\n' "$what" "$o" "$n" "$(echo "$n / $o" | bc -l)"
  done
fi
