#!/usr/bin/env bash
# Benchmarks tavrin against the awk one-liners a user would write instead, against reading the
# table alone (wc -l), against passing it through a pipe alone (cat | cat), and, table format by
# table format, against each format's own tester decoding it alone, in alternating rounds on
# one generated table. Prints median times, peak resident memory and median ratios of paired
# rounds (both sides of a ratio ran in the same round, under the same load); checks that tavrin
# and awk write the same files, and that compressed and piped tables give the same files as the
# plain one.
#
# usage: bench/run.sh [ROUNDS] [LINES]      (defaults: 7 rounds, 2000000 lines)
#        bench/run.sh --help                 prints this text
#
# Rounds, each running every command of its group once, in an order reversed every other round:
#   main      tavrin TABLE 13 against mawk, tavrin --count TABLE 13 against tavrin TABLE 13,
#             tavrin TABLE 0 against wc -l, tavrin through a pipe against cat | cat, tavrin on
#             TABLE.gz and TABLE.zst against gzip -dc and zstd -dc
#   many      x = 1000 (some 200,000 files) against gawk appending and closing a file a line
#   scaling   tavrin TABLE 13 on 1, 4 and 16 copies of the table, 3 runs each
#   formats   tavrin TABLE.F 13, on every core and held to one (taskset -c), against the
#             format's tester alone (nothing written): gzip in one member and in bgzip's many
#             (igzip -t), zstd in one frame and in pzstd's many (zstd -t), lz4 (lz4 -t), and,
#             on the first 60 MB of the table, xz in one block and in blocks of 4 MiB, made
#             with threads (their sizes in their headers) and without (xz -t -T1), and bzip2
#             (bzip2 -t). A format that tavrin refuses (exit status not
#             0), or, for lz4 and pzstd, which older builds do not read, one on which it writes
#             other files than on the plain table, is left out with a note.
#
# Environment:
#   BENCH_DIR=DIR         tables and scratch files (default /tmp/tavrin-bench); the tables, named
#                         by their number of lines, stay there for the next run
#   BENCH_PEER=PROGRAM    another build of tavrin, timed beside each of tavrin's commands in the
#                         main rounds (the table, the pipe, gzip, zstd), at x = 1000 and on
#                         every format (on every core), with
#                         the ratio of each pair; named by BENCH_PEER_COMMIT=COMMIT when given, else by
#                         the commit checked out where it lies when that is a work tree of this
#                         repository ("+changes" when that tree has uncommitted changes), else
#                         by its path
#   BENCH_MAIN=0, BENCH_MANY=0, BENCH_SCALING=0, BENCH_FORMATS=0   leave out a group
#   BENCH_MANY_ROUNDS=N   rounds of the many group (default 3: gawk takes tens of seconds each)
#
# tavrin is built in build-bench/ (Release, no tests). Time, on a shared 2-core machine: a
# default run takes about 9 to 10 minutes the first time, of which about 5 make the tables, and
# about 5 once they are made; the many group takes about 3 of them (BENCH_MANY=0), the format
# rounds about 1 (making their files, 2 more the first time). Disk, at 2,000,000 lines: about
# 4 GiB of tables kept in BENCH_DIR for the next run (2.7 GiB of it the 16-copy table and 0.7 GiB
# the 4-copy one: without the scaling group, 0.7 GiB), and 1.6 GB more while the many group
# runs (twice 200,000 small files); delete BENCH_DIR to get it back. Tools
# (scripts/install-deps --bench installs them all): cmake and g++ for the build, python3, mawk,
# gawk, GNU time (/usr/bin/time), gzip, zstd and pzstd (zstd), xz (xz-utils),
# bzip2, lz4, igzip (isal), bgzip (tabix) and taskset (util-linux).
# shellcheck disable=SC2016  # awk programs and sh -c scripts are single-quoted on purpose
set -euo pipefail
if [ "${1:-}" = -h ] || [ "${1:-}" = --help ]; then
  sed -n '2,/^set -euo/{/^# shellcheck/d;/^#/s/^# \{0,1\}//p}' "$0"
  exit 0
fi
rounds=${1:-7}
lines=${2:-2000000}
repo=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/tavrin-bench}
mkdir -p "$work"

cmake -S "$repo" -B "$repo/build-bench" -DCMAKE_BUILD_TYPE=Release -DTAVRIN_BUILD_TESTS=OFF >/dev/null
cmake --build "$repo/build-bench" --parallel "$(nproc)" --target tavrin >/dev/null
tavrin=$repo/build-bench/tavrin

# describe DIR: the commit checked out in the work tree holding DIR, with "+changes" when the
# tree's tracked files differ from it; nothing when DIR is not in a work tree of this repository.
root_commit=$(git -C "$repo" rev-list --max-parents=0 HEAD 2>/dev/null | tail -1 || true)
describe() {
  local commit root
  commit=$(git -C "$1" rev-parse --short=12 HEAD 2>/dev/null) || return 0
  root=$(git -C "$1" rev-list --max-parents=0 HEAD 2>/dev/null | tail -1)
  [ -n "$root_commit" ] && [ "$root" = "$root_commit" ] || return 0
  if [ -n "$(git -C "$1" status --porcelain --untracked-files=no 2>/dev/null)" ]; then
    commit="$commit+changes"
  fi
  echo "$commit"
}
tavrin_name="commit $(describe "$repo")"
[ "$tavrin_name" != "commit " ] || tavrin_name=$tavrin
if [ -n "${BENCH_PEER:-}" ]; then
  [ -x "$BENCH_PEER" ] || { echo "bench/run.sh: BENCH_PEER=$BENCH_PEER is not a program" >&2; exit 2; }
  BENCH_PEER=$(realpath "$BENCH_PEER")  # the rounds run it from their own directories
  if [ -n "${BENCH_PEER_COMMIT:-}" ]; then
    peer_name="commit $BENCH_PEER_COMMIT"
  elif peer_commit=$(describe "$(dirname "$BENCH_PEER")") && [ -n "$peer_commit" ]; then
    peer_name="commit $peer_commit"
  else
    peer_name=$BENCH_PEER
  fi
fi

# cached FILE COMMAND...: makes FILE from the command's standard output unless it is there; a
# run stopped midway leaves no FILE behind.
cached() {
  local file=$1
  shift
  [ -s "$file" ] && return 0
  echo "making $file ..."
  "$@" >"$file.part"
  mv "$file.part" "$file"
}
table=$work/table-$lines.bkp
cached "$table" python3 "$repo/bench/generate_table.py" "$lines"
cached "$table.gz" gzip -c "$table"
cached "$table.zst" zstd -q -c "$table"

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
# best_ratio A B: A's best time over B's best: the machine's load only ever adds time, so on a
# shared machine the best of several rounds is the steadiest figure.
best_ratio() {
  awk -v a="$1" -v b="$2" '$1 == a && (!ba || $2 < ba) { ba = $2 } $1 == b && (!bb || $2 < bb) { bb = $2 }
    END { print ba / bb }' "$work/times"
}
ms() { awk -v n="$1" '$1 == n { print $2 / 1000 }' "$work/times" | median; }
kib() { awk -v n="$1" '$1 == n { print $3 }' "$work/times" | sort -g | tail -1; }
show() { for name in "$@"; do printf '%-12s %10.1f %12s\n' "$name" "$(ms "$name")" "$(kib "$name")"; done; }
# in_order WORDS...: the words, reversed in even rounds ($round).
in_order() { if ((round % 2 == 0)); then printf '%s\n' "$@" | tac; else printf '%s\n' "$@"; fi; }

mib() { awk -v b="$(stat -c %s "$1")" 'BEGIN { printf "%.1f", b / 1048576 }'; }
echo "tavrin: $tavrin ($tavrin_name)"
if [ -n "${BENCH_PEER:-}" ] && [ "$peer_name" != "$BENCH_PEER" ]; then
  echo "peer: $BENCH_PEER ($peer_name)"
elif [ -n "${BENCH_PEER:-}" ]; then
  echo "peer: $BENCH_PEER"
fi

if [ "${BENCH_MAIN:-1}" = 1 ]; then
  : >"$work/times"
  cat "$table" "$table.gz" "$table.zst" >/dev/null  # into the page cache
  for ((round = 1; round <= rounds; round++)); do
    # The peer runs next to each of tavrin's commands, so that the two meet the same load.
    if [ -n "${BENCH_PEER:-}" ]; then
      names=(tavrin13 peer13 count13 awk tavrin0 wc pipe13 peerpipe13 relay gz13 peergz13 gzip
        zst13 peerzst13 zstd)
    else
      names=(tavrin13 count13 awk tavrin0 wc pipe13 relay gz13 gzip zst13 zstd)
    fi
    for name in $(in_order "${names[@]}"); do
      case $name in
        tavrin13) run tavrin13 "$work/out-tavrin" "$tavrin" "$table" 13 ;;
        count13) run count13 "$work/out-count" "$tavrin" --count "$table" 13 ;;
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
        peerpipe13) run peerpipe13 "$work/out-peer" sh -c 'cat "$1" | "$2" /dev/stdin 13' sh "$table" "$BENCH_PEER" ;;
        peergz13) run peergz13 "$work/out-peer" "$BENCH_PEER" "$table.gz" 13 ;;
        peerzst13) run peerzst13 "$work/out-peer" "$BENCH_PEER" "$table.zst" 13 ;;
      esac
    done
    if ((round == 1)); then
      for other in awk pipe gz zst; do
        diff -r "$work/out-tavrin" "$work/out-$other" >/dev/null ||
          { echo "tavrin on the plain table and $other differ" >&2; exit 1; }
      done
    fi
  done

  echo "table: $lines lines, $(mib "$table") MiB ($(mib "$table.gz") MiB gzip, $(mib "$table.zst") MiB zstd), $(cat "$work"/out-tavrin/* | wc -l) lines selected into $(find "$work/out-tavrin" -type f | wc -l) files at x = 13; $rounds rounds"
  printf '%-12s %10s %12s\n' command "median ms" "peak KiB"
  show tavrin13 count13 awk tavrin0 wc pipe13 relay gz13 gzip zst13 zstd
  printf 'awk / tavrin TABLE 13 (speed-up):                    %.1f\n' "$(ratio awk tavrin13)"
  printf 'tavrin --count TABLE 13 / tavrin TABLE 13:           %.2f (best %.2f)\n' \
    "$(ratio count13 tavrin13)" "$(best_ratio count13 tavrin13)"
  printf 'tavrin TABLE 0 / wc -l (cost over reading):          %.2f\n' "$(ratio tavrin0 wc)"
  printf 'cat TABLE | tavrin /dev/stdin 13 / tavrin TABLE 13:  %.2f\n' "$(ratio pipe13 tavrin13)"
  printf 'cat TABLE | cat / tavrin TABLE 13 (the pipe alone):  %.2f\n' "$(ratio relay tavrin13)"
  printf 'cat TABLE | tavrin /dev/stdin 13 / cat TABLE | cat:  %.2f\n' "$(ratio pipe13 relay)"
  printf 'tavrin TABLE.gz 13 / gzip -dc TABLE.gz:              %.2f\n' "$(ratio gz13 gzip)"
  printf 'tavrin TABLE.zst 13 / zstd -dc TABLE.zst:            %.2f\n' "$(ratio zst13 zstd)"
  if [ -n "${BENCH_PEER:-}" ]; then
    show peer13 peerpipe13 peergz13 peerzst13
    echo "tavrin ($tavrin_name) / peer ($peer_name), paired in each round:"
    printf '  TABLE 13: %.3f   pipe 13: %.3f   TABLE.gz 13: %.3f   TABLE.zst 13: %.3f\n' \
      "$(ratio tavrin13 peer13)" "$(ratio pipe13 peerpipe13)" "$(ratio gz13 peergz13)" \
      "$(ratio zst13 peerzst13)"
  fi
fi

# Many ratios: x = 1000 makes some 200,000 files, each getting a few lines.
if [ "${BENCH_MANY:-1}" = 1 ]; then
  : >"$work/times"
  for ((round = 1; round <= ${BENCH_MANY_ROUNDS:-3}; round++)); do
    names=(tavrin1000 gawk1000)
    if [ -n "${BENCH_PEER:-}" ]; then names=(tavrin1000 peer1000 gawk1000); fi
    for name in $(in_order "${names[@]}"); do
      case $name in
        tavrin1000) run tavrin1000 "$work/out-many" "$tavrin" "$table" 1000 ;;
        peer1000) run peer1000 "$work/out-peer" "$BENCH_PEER" "$table" 1000 ;;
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
  if [ -n "${BENCH_PEER:-}" ]; then
    show peer1000
    printf 'tavrin 1000 (%s) / peer 1000 (%s): %.3f\n' "$tavrin_name" "$peer_name" \
      "$(ratio tavrin1000 peer1000)"
  fi
  rm -rf "$work/out-many" "$work/out-gawk" "$work/out-peer"
fi

# Linearity and memory on larger tables made of copies of this one.
if [ "${BENCH_SCALING:-1}" = 1 ]; then
  : >"$work/times"
  copies_of() { local i; for ((i = 0; i < $1; i++)); do cat "$table"; done; }
  for copies in 1 4 16; do
    big=$table
    if [ "$copies" != 1 ]; then
      big=$work/table-$lines-x$copies.bkp
      cached "$big" copies_of "$copies"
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
  rm -rf "$work/out-scale"
fi

# Table formats: tavrin on each against the format's own tester, which decodes it alone and
# writes nothing. xz and bzip2 are slow to make and to read: they get the table's first 60 MB,
# cut at a line's end.
if [ "${BENCH_FORMATS:-1}" = 1 ]; then
  piece=$work/table-$lines-60MB.bkp
  cached "$piece" sh -c 'head -c 60000000 "$1" | head -n -1' sh "$table"
  cached "$table.pzstd.zst" pzstd -q -p 2 -c "$table"
  cached "$table.lz4" lz4 -q -c "$table"
  cached "$table.bgzf.gz" bgzip -c -l 6 "$table"
  cached "$piece.xz" xz -T1 -c "$piece"
  cached "$piece.blocks.xz" xz -T2 --block-size=4MiB -c "$piece"
  cached "$piece.t1blocks.xz" xz -T1 --block-size=4MiB -c "$piece"
  cached "$piece.bz2" bzip2 -c "$piece"
  # FORMAT FILE PLAIN TESTER...: what each format's rounds run.
  formats=(
    "gzip|$table.gz|$table|igzip -t"
    "bgzip|$table.bgzf.gz|$table|igzip -t"
    "zstd|$table.zst|$table|zstd -q -t"
    "pzstd|$table.pzstd.zst|$table|zstd -q -t"
    "lz4|$table.lz4|$table|lz4 -q -t"
    "xz|$piece.xz|$piece|xz -t -T1"
    "xz-blocks|$piece.blocks.xz|$piece|xz -t -T1"
    "xz-T1-blocks|$piece.t1blocks.xz|$piece|xz -t -T1"
    "bzip2|$piece.bz2|$piece|bzip2 -t"
  )
  # Formats that only newer builds of tavrin read: one an older build refuses or misreads is
  # left out with a note, where any other format failing fails the run.
  newer_formats=" lz4 pzstd "
  declare -A file_of plain_of tester_of
  kept=() notes=()
  rm -rf "$work/out-plain" "$work/out-format"
  for entry in "${formats[@]}"; do
    IFS='|' read -r format file plain tester <<<"$entry"
    plain_out=$work/out-plain/$(basename "$plain")
    if [ ! -d "$plain_out" ]; then
      mkdir -p "$plain_out"
      (cd "$plain_out" && "$tavrin" "$plain" 13 >/dev/null)
    fi
    rm -rf "$work/out-format" && mkdir "$work/out-format"
    status=0
    (cd "$work/out-format" && "$tavrin" "$file" 13 >/dev/null 2>"$work/format-stderr") || status=$?
    problem=
    if ((status != 0)); then
      problem="tavrin refuses it (exit status $status: $(head -c 200 "$work/format-stderr"))"
    elif ! diff -r "$plain_out" "$work/out-format" >/dev/null; then
      problem="tavrin writes other files from it than from the plain table"
    fi
    if [ -n "$problem" ]; then
      if [[ $newer_formats != *" $format "* ]]; then
        echo "format $format: $problem" >&2
        exit 1
      fi
      notes+=("$format left out: $problem")
      continue
    fi
    kept+=("$format")
    file_of[$format]=$file plain_of[$format]=$plain tester_of[$format]=$tester
  done
  rm -rf "$work/out-plain" "$work/out-format"

  # tavrin on every core it may use, and held to one of them (taskset), as on a 1-core machine.
  one_cpu=$(taskset -pc $$ | sed 's/.*: *//; s/[,-].*//')
  : >"$work/times"
  for format in "${kept[@]}"; do cat "${file_of[$format]}" >/dev/null; done
  sides=(tavrin one-core tester)
  if [ -n "${BENCH_PEER:-}" ]; then sides+=(peer); fi
  for ((round = 1; round <= rounds; round++)); do
    for format in $(in_order "${kept[@]}"); do
      for side in $(in_order "${sides[@]}"); do
        case $side in
          tavrin) run "tavrin-$format" "$work/out-format" "$tavrin" "${file_of[$format]}" 13 ;;
          peer) run "peer-$format" "$work/out-format" "$BENCH_PEER" "${file_of[$format]}" 13 ;;
          one-core)
            run "one-core-$format" "$work/out-format" taskset -c "$one_cpu" "$tavrin" "${file_of[$format]}" 13
            ;;
          tester)
            # shellcheck disable=SC2086  # the tester's command and options, split at blanks
            run "tester-$format" "$work/out-tester" ${tester_of[$format]} "${file_of[$format]}"
            ;;
        esac
      done
    done
  done
  rm -rf "$work/out-format" "$work/out-tester"
  echo "table formats: tavrin FILE 13 on $(nproc) cores and on one, against the format's tester alone; $rounds rounds"
  printf '%-10s %-18s %8s %10s %11s %10s %11s %10s %11s\n' format tester "file MiB" "tavrin ms" "tavrin KiB" \
    "1 core ms" "1 core KiB" "tester ms" "tester KiB"
  for format in "${kept[@]}"; do
    printf '%-10s %-18s %8s %10.1f %11s %10.1f %11s %10.1f %11s\n' "$format" "${tester_of[$format]}" \
      "$(mib "${file_of[$format]}")" "$(ms "tavrin-$format")" "$(kib "tavrin-$format")" \
      "$(ms "one-core-$format")" "$(kib "one-core-$format")" "$(ms "tester-$format")" "$(kib "tester-$format")"
  done
  echo "median of the rounds' ratios, and (best) the ratio of the best times:"
  printf '  %-10s %15s %8s %15s %8s %17s\n' format "tavrin / tester" "(best)" "1 core / tester" "(best)" \
    "tavrin / 1 core"
  for format in "${kept[@]}"; do
    printf '  %-10s %15.2f %8.2f %15.2f %8.2f %17.2f  (on %s MiB of table)\n' "$format" \
      "$(ratio "tavrin-$format" "tester-$format")" "$(best_ratio "tavrin-$format" "tester-$format")" \
      "$(ratio "one-core-$format" "tester-$format")" "$(best_ratio "one-core-$format" "tester-$format")" \
      "$(ratio "tavrin-$format" "one-core-$format")" "$(mib "${plain_of[$format]}")"
  done
  if [ -n "${BENCH_PEER:-}" ]; then
    echo "tavrin ($tavrin_name) / peer ($peer_name), on every core, paired in each round:"
    printf '  %-10s %10s %10s %13s %8s\n' format "peer ms" "peer KiB" "tavrin / peer" "(best)"
    for format in "${kept[@]}"; do
      printf '  %-10s %10.1f %10s %13.2f %8.2f\n' "$format" "$(ms "peer-$format")" \
        "$(kib "peer-$format")" "$(ratio "tavrin-$format" "peer-$format")" \
        "$(best_ratio "tavrin-$format" "peer-$format")"
    done
  fi
  for note in "${notes[@]}"; do echo "note: $note"; done
fi
