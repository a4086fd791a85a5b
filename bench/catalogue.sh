#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# A catalogue's throughput: `zeph encode --jobs N` over a realistic mix of
# tracks (3-5 minutes, CBR 128, 160, 192, 256 and 320 kbit/s and VBR -V2,
# made here with lame from sox and espeak-ng sources; nothing of it is
# committed), N = 1, 2, 4, 6, 8, 12 and the core count; warm page cache,
# outputs replaced, best of 5 runs (ZEPH_CATALOGUE_RUNS). Prints a Markdown table (MB/s, tracks
# per second, per core) and draws it with gnuplot when given a PNG name.
# A benchmark, not a test: nothing here is judged.
# Usage: bench/catalogue.sh [ZEPH_BINARY] [OUT.png]
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages lame sox espeak-ng gnuplot-nox bc

zeph=${1:-$ZEPH_ROOT/build/release/tools/zeph/zeph}
png=${2:-}
[ -x "$zeph" ] || configure_build release
work=$ZEPH_ROOT/build/bench/catalogue
mkdir -p "$work/src" "$work/in" "$work/out"
kek=$work/kek
[ -s "$kek" ] || "$zeph" new-kek -o "$kek"

# 24 tracks: a spoken line over a chord and noise, 180-300 s each.
rates=(128 160 192 256 320 V2)
make_track() {
  local i=$1
  local len=$((180 + (i * 37) % 121)) rate=${rates[i % ${#rates[@]}]}
  local mp3=$work/in/track$i.mp3
  [ -s "$mp3" ] && return 0
  espeak-ng -w "$work/src/voice$i.wav" "Track $i of the catalogue, $len seconds at $rate."
  sox -n -r 44100 -c 2 -b 16 "$work/src/bed$i.wav" synth "$len" pinknoise sine $((200 + i * 10)) gain -14
  sox -m -v 0.5 "$work/src/bed$i.wav" "|sox $work/src/voice$i.wav -r 44100 -c 2 -p" "$work/src/mix$i.wav"
  if [ "$rate" = V2 ]; then
    lame --quiet -V2 "$work/src/mix$i.wav" "$mp3.part"
  else
    lame --quiet -b "$rate" "$work/src/mix$i.wav" "$mp3.part"
  fi
  mv "$mp3.part" "$mp3"
  rm -f "$work/src/voice$i.wav" "$work/src/bed$i.wav" "$work/src/mix$i.wav"
}
pids=()
for i in $(seq 0 23); do
  make_track "$i" &
  pids+=($!)
  if [ ${#pids[@]} -ge 8 ]; then
    wait "${pids[0]}"
    pids=("${pids[@]:1}")
  fi
done
for p in "${pids[@]}"; do wait "$p"; done

files=("$work"/in/track*.mp3)
bytes=$(cat "${files[@]}" | wc -c)  # also warms the page cache
cores=$(nproc)
runs=${ZEPH_CATALOGUE_RUNS:-5}
table=$work/catalogue.dat
: >"$table"
for n in 1 2 4 6 8 12 "$cores"; do
  [ "$n" -le "$cores" ] || continue
  grep -q "^$n " "$table" && continue
  best=""
  for _ in $(seq "$runs"); do
    t0=$(date +%s.%N)
    "$zeph" encode -q -f -j "$n" -d "$work/out" --kek-file "$kek" "${files[@]}"
    t=$(echo "$(date +%s.%N) - $t0" | bc -l)
    if [ -z "$best" ] || [ "$(echo "$t < $best" | bc -l)" = 1 ]; then best=$t; fi
  done
  echo "$n $best" >>"$table"
done

# The disk's own bound: the same bytes copied and flushed, as zeph flushes
# each output before it is named.
mkdir -p "$work/cp"
copy=""
for _ in $(seq "$runs"); do
  rm -f "$work/cp/"*
  t0=$(date +%s.%N)
  cp "${files[@]}" "$work/cp/" && sync -f "$work/cp"
  t=$(echo "$(date +%s.%N) - $t0" | bc -l)
  if [ -z "$copy" ] || [ "$(echo "$t < $copy" | bc -l)" = 1 ]; then copy=$t; fi
done
rm -rf "$work/cp"

awk -v b="$bytes" -v tracks="${#files[@]}" -v cores="$cores" -v copy="$copy" 'BEGIN {
  printf "| --jobs N | seconds | MB/s | tracks/s | MB/s per job |\n|---|---|---|---|---|\n"
}
{ printf "| %d | %.2f | %.0f | %.1f | %.0f |\n", $1, $2, b / $2 / 1e6, tracks / $2, b / $2 / 1e6 / $1 }
END { printf "| cp + sync | %.2f | %.0f | | |\n\n%d tracks, %.0f MB, on a %d-core machine\n", copy, b / copy / 1e6, tracks, b / 1e6, cores }' "$table"

if [ -n "$png" ]; then
  awk -v b="$bytes" -v copy="$copy" 'NR == 1 { one = b / $2 / 1e6 } { print $1, b / $2 / 1e6, one * $1, b / copy / 1e6 }' "$table" >"$work/plot.dat"
  gnuplot <<GP
set terminal pngcairo size 800,500
set output "$png"
set title "zeph encode --jobs N over ${#files[@]} tracks (3-5 min, 128-320 kbit/s)"
set xlabel "--jobs N"
set ylabel "MB/s of input"
set yrange [0:1200]
set key left top
set grid
plot "$work/plot.dat" using 1:2 with linespoints title "measured", \
     "$work/plot.dat" using 1:3 with lines dashtype 2 title "N x one job", \
     "$work/plot.dat" using 1:4 with lines dashtype 3 title "cp + sync of the same files"
GP
fi
