#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Draws throughput against chunk size from one benchmark run: the library's
# whole chunk calls for each chunk size, and beside them each peer's
# throughput for the same frames' blocks alone (no walk, no key setup),
# which does not depend on the chunk size. One panel per stream.
# Usage: bench/plot.sh RESULTS.json OUT.png   (needs jq and gnuplot)
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 RESULTS.json OUT.png" >&2; exit 2; }
json=$1
png=$2
data=$(mktemp -d)
trap 'rm -rf "$data"' EXIT

streams=(mpeg1-128k mpeg1-vbr mpeg2-24k)
peers=(botan libgcrypt nettle cryptopp)

# The minimum over repetitions when the run has one, else the median, else
# the single run; throughput in bytes of stream per second.
pick() {
  jq -c '
    def scale: if .time_unit == "ns" then 1e-9 elif .time_unit == "us" then 1e-6
               elif .time_unit == "ms" then 1e-3 else 1 end;
    def rank: if .aggregate_name == "min" then 0 elif .aggregate_name == "median" then 1
              elif .run_type == "iteration" then 2 else 9 end;
    [.benchmarks[] | select(rank < 9)] | group_by(.run_name // .name) | map(min_by(rank))
    | map({n: (.run_name // .name), values: (.values // 0), bps: ((.values // 0) / (.real_time * scale))})' "$json"
}
all=$(pick)

present=()
for s in "${streams[@]}"; do
  # chunk size (values; the whole stream at its own length) and MB/s
  jq -r --arg s "$s" '.[] | select(.n | test("^chunk/" + $s + "/([0-9]+|whole)/zeph$"))
      | (.n | split("/")[2]) as $c
      | "\(if $c == "whole" then .values else ($c | tonumber) end) \(.bps / 1e6)"' <<<"$all" |
    sort -n >"$data/$s.calls"
  [ -s "$data/$s.calls" ] || continue
  present+=("$s")
  for p in zeph "${peers[@]}"; do
    jq -r --arg n "chunk/$s/blocks/$p" '.[] | select(.n == $n) | .bps / 1e6' <<<"$all" >"$data/$s.$p"
  done
done

[ ${#present[@]} -gt 0 ] || { echo "plot: no chunk results in $json" >&2; exit 1; }
term="pngcairo size 1500,520 font ',10'"
gnuplot -e "set terminal" 2>&1 | grep -q pngcairo || term="png size 1500,520"

{
  echo "set terminal $term"
  echo "set output '$png'"
  echo "set multiplot layout 1,${#present[@]} title 'Zeph chunk calls vs the same frames'' blocks alone (higher is faster)'"
  echo "set logscale x 2"
  echo "set xlabel 'chunk size (values)'"
  echo "set ylabel 'MB/s of stream'"
  echo "set yrange [0:*]"
  echo "set key bottom right"
  echo "set grid"
  for s in "${present[@]}"; do
    xmin=$(head -1 "$data/$s.calls" | cut -d' ' -f1)
    xmax=$(tail -1 "$data/$s.calls" | cut -d' ' -f1)
    echo "set xrange [$xmin/1.5:$xmax*1.5]"
    echo "set xtics ('4 Ki' 4096, '16 Ki' 16384, '64 Ki' 65536, '256 Ki' 262144, '1 Mi' 1048576, 'whole' $xmax)"
    echo "set title '$s'"
    plot="plot '$data/$s.calls' using 1:2 with linespoints lw 2 pt 7 title 'zeph: EncodeToZeph chunk calls'"
    for p in zeph "${peers[@]}"; do
      v=$(cat "$data/$s.$p")
      [ -n "$v" ] || continue
      label="$p: blocks alone"
      [ "$p" = zeph ] && label="zeph: blocks alone (no walk)"
      plot+=", $v with lines dt 2 lw 1.5 title '$label'"
    done
    echo "$plot"
  done
  echo "unset multiplot"
} | gnuplot
echo "wrote $png" >&2
