#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Many files: `zeph encode --jobs N` over 15 files of 20 MB against `cp` of
# the same files, in one hyperfine run per N (warm page cache, outputs
# overwritten), N = 1, 2, 4, 8, 15; throughput in MB/s of input and the
# ratio to cp, the core count named. Prints a Markdown section and draws
# the throughput against N (gnuplot) when given a PNG name.
# Usage: bench/jobs_vs_cp.sh [ZEPH_BINARY] [OUT.png]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages hyperfine jq gnuplot-nox

zeph=${1:-$ZEPH_ROOT/build/bench/tools/zeph/zeph}
png=${2:-}
if [ ! -x "$zeph" ]; then
  echo "jobs_vs_cp: no zeph host at $zeph (build the zeph_cli target first); skipped" >&2
  exit 0
fi
work=$ZEPH_ROOT/build/bench/jobs
mkdir -p "$work/in" "$work/out" "$work/cp"
kek=0123456789
src=$ZEPH_ROOT/tests/fixtures/mpeg1-l3-cbr128.mp3

# One 20 MB stream of whole copies of the fixture, copied 15 times.
one=$work/one.mp3
if [ ! -s "$one" ]; then
  size=$(stat -c %s "$src")
  n=$(((20 * 1000 * 1000 + size - 1) / size))
  for ((i = 0; i < n; i++)); do cat "$src"; done >"$one"
fi
files=()
for i in $(seq -w 1 15); do
  [ -s "$work/in/f$i.mp3" ] || cp "$one" "$work/in/f$i.mp3"
  files+=("$work/in/f$i.mp3")
done
bytes=$(cat "${files[@]}" | wc -c)
cores=$(nproc)
runs=${ZEPH_JOBS_RUNS:-5}

table=$work/jobs.dat
: >"$table"
for n in 1 2 4 8 15; do
  hyperfine --style none --warmup 1 --runs "$runs" --export-json "$work/jobs-$n.json" \
    -n zeph "$zeph encode --quiet --force --jobs $n --kek $kek -d $work/out ${files[*]}" \
    -n cp "cp ${files[*]} $work/cp/" >&2
  z=$(jq '.results[] | select(.command == "zeph") | .median' "$work/jobs-$n.json")
  c=$(jq '.results[] | select(.command == "cp") | .median' "$work/jobs-$n.json")
  echo "$n $z $c" >>"$table"
done

awk -v b="$bytes" -v cores="$cores" -v runs="$runs" 'BEGIN {
  printf "### `zeph encode --jobs N` on 15 files of %.0f MB (warm page cache, outputs overwritten, %d cores, median of %d runs)\n\n", b / 15e6, cores, runs
  printf "| N | zeph | MB/s | cp (same run) | MB/s | zeph / cp |\n|---|---|---|---|---|---|\n"
}
{ printf "| %d | %.3f s | %.0f | %.3f s | %.0f | %.2fx |\n", $1, $2, b / $2 / 1e6, $3, b / $3 / 1e6, $2 / $3 }' "$table"

if [ -n "$png" ]; then
  awk -v b="$bytes" '{ print $1, b / $2 / 1e6, b / $3 / 1e6 }' "$table" >"$work/plot.dat"
  gnuplot <<GP
set terminal pngcairo size 800,500 font ",11"
set output "$png"
set title "zeph encode --jobs N: 15 files of 20 MB, warm cache, $cores cores"
set xlabel "N (worker processes)"
set ylabel "MB/s of input"
set logscale x 2
set xtics (1, 2, 4, 8, 15)
set key left top
set grid
plot "$work/plot.dat" using 1:2 with linespoints lw 2 title "zeph encode --jobs N", \
     "$work/plot.dat" using 1:3 with linespoints lw 2 dt 2 title "cp (same run)"
GP
fi
