#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The command-line host against copying the same file, warm page cache:
# `zeph encode` (fresh target, over an old file, to /dev/null), `decode`
# (fresh, over an old file) and `info` (without and with a key) against the
# durable copy `dd bs=1M conv=fsync` of the same file to the same folder,
# `cat FILE >/dev/null` and `cp`; `--jobs N` over 16 files of 25 MB against
# `xargs -P N dd conv=fsync` and against N times one file's throughput;
# peak memory. Each command runs RUNS times, the commands interleaved run
# by run (so a slow spell of the machine falls on all of them); a ratio is
# the ratio of the minima, the medians' ratio beside it. Everything runs
# pinned to the first 2 CPUs and, where the machine has them, to the first
# 4. Prints a Markdown section and draws the ratios (gnuplot) when given a
# PNG name.
#
# Usage: bench/cli_vs_cp.sh [ZEPH_BINARY [OUT.png]]
#   (default binary: build/bench/tools/zeph/zeph)
# Settings (environment):
#   ZEPH_CLI_RUNS=10        runs of each command
#   ZEPH_CLI_SIZES="100"    stream sizes in MB; 1000 (1 GB) is checked
#                           against free disk space first and is not run
#                           in CI
#   ZEPH_CLI_CORES="2 4"    CPU counts to pin to (those the machine lacks
#                           are left out)
#   ZEPH_CLI_JOBS=1         0 leaves the --jobs part out
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages time jq gnuplot-nox

zeph=${1:-$ZEPH_ROOT/build/bench/tools/zeph/zeph}
png=${2:-}
if [ ! -x "$zeph" ]; then
  echo "cli_vs_cp: no zeph host at $zeph (build the zeph_cli target first); skipped" >&2
  exit 0
fi
work=$ZEPH_ROOT/build/bench/cli
mkdir -p "$work"
kek=0123456789
runs=${ZEPH_CLI_RUNS:-10}
sizes=${ZEPH_CLI_SIZES:-100}
jobs=${ZEPH_CLI_JOBS:-1}
online=$(nproc)
coreSets=()
for c in ${ZEPH_CLI_CORES:-2 4}; do
  if [ "$c" -le "$online" ]; then coreSets+=("$c"); fi
done
[ ${#coreSets[@]} -gt 0 ] || coreSets=("$online")

# make_stream MB FILE: whole copies of the 128 kbit/s fixture (each a complete
# stream of frames) up to at least MB MB, built by doubling.
make_stream() {
  local mb=$1 out=$2 src=$ZEPH_ROOT/tests/fixtures/mpeg1-l3-cbr128.mp3
  local size n k piece=$2.piece
  size=$(stat -c %s "$src")
  n=$(((mb * 1000 * 1000 + size - 1) / size))
  [ -s "$out" ] && [ "$(stat -c %s "$out")" -eq $((n * size)) ] && return 0
  # n in binary: append the piece of 2^k copies for each bit that is set.
  cp "$src" "$piece"
  : >"$out.part"
  for ((k = n; k > 0; k >>= 1)); do
    if ((k & 1)); then cat "$piece" >>"$out.part"; fi
    if ((k > 1)); then cat "$piece" "$piece" >"$piece.2" && mv "$piece.2" "$piece"; fi
  done
  rm -f "$piece"
  mv "$out.part" "$out"
}

# free_mb: free space of the work folder's file system in MB.
free_mb() { df -Pm "$work" | awk 'NR == 2 { print $4 }'; }

# time_runs NAME PREPARE COMMAND...: appends "NAME seconds" to $times for
# one run of COMMAND (its output thrown away), PREPARE run first, untimed.
times=$work/times.txt
time_run() {
  local name=$1 prepare=$2
  shift 2
  eval "$prepare"
  local t0=$EPOCHREALTIME
  "$@" >/dev/null 2>&1 || { echo "cli_vs_cp: '$name' failed: $*" >&2; exit 1; }
  local t1=$EPOCHREALTIME
  awk -v n="$name" -v a="$t0" -v b="$t1" 'BEGIN { printf "%s %.6f\n", n, b - a }' >>"$times"
}

# stats NAME: "min median" of its times.
stats() {
  awk -v n="$1" '$1 == n { print $2 }' "$times" | sort -g |
    awk '{ v[NR] = $1 } END { m = (NR % 2) ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2; print v[1], m }'
}

# ratio A B: "minA/minB (medA/medB)".
ratio() {
  local a b
  a=$(stats "$1")
  b=$(stats "$2")
  awk -v a="$a" -v b="$b" 'BEGIN { split(a, x, " "); split(b, y, " "); printf "%.2fx (%.2fx)", x[1] / y[1], x[2] / y[2] }'
}

plot=$work/plot.dat
: >"$plot"
echo "### The command-line host against copying the same file (warm page cache, $runs interleaved runs; ratio of minima, medians' ratio in brackets)"
echo
echo "Machine: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $online CPUs online; $(uname -sr)."
echo

for mb in $sizes; do
  if [ "$mb" -ge 1000 ]; then
    need=$((mb * 5))
    if [ "$(free_mb)" -lt "$need" ]; then
      echo "(the $mb MB case needs $need MB free in $work, $(free_mb) MB are: left out)"
      echo
      continue
    fi
  fi
  big=$work/s$mb.mp3
  make_stream "$mb" "$big"
  $zeph encode --quiet --force --kek "$kek" -o "$work/s$mb.zeph" "$big"
  out=$work/out
  for c in "${coreSets[@]}"; do
    cpus=0-$((c - 1))
    pin=(taskset -c "$cpus")
    : >"$times"
    for ((r = 0; r < runs + 1; r++)); do
      # The first round warms the cache and is not counted.
      [ "$r" -eq 0 ] && keep=$times && times=/dev/null
      time_run enc-fresh "rm -f $out.zeph" "${pin[@]}" "$zeph" encode --quiet --kek "$kek" -o "$out.zeph" "$big"
      time_run enc-over ":" "${pin[@]}" "$zeph" encode --quiet --force --kek "$kek" -o "$out.zeph" "$big"
      time_run enc-null ":" "${pin[@]}" "$zeph" encode --quiet --kek "$kek" -o /dev/null "$big"
      time_run dec-fresh "rm -f $out.mp3" "${pin[@]}" "$zeph" decode --kek "$kek" -o "$out.mp3" "$work/s$mb.zeph"
      time_run dec-over ":" "${pin[@]}" "$zeph" decode --force --kek "$kek" -o "$out.mp3" "$work/s$mb.zeph"
      time_run info ":" "${pin[@]}" "$zeph" info "$work/s$mb.zeph"
      time_run info-key ":" "${pin[@]}" "$zeph" info --kek "$kek" "$work/s$mb.zeph"
      time_run dd-fresh "rm -f $out.dd" "${pin[@]}" dd if="$big" of="$out.dd" bs=1M conv=fsync status=none
      time_run dd-over ":" "${pin[@]}" dd if="$big" of="$out.dd" bs=1M conv=fsync status=none
      time_run cp "rm -f $out.cp" "${pin[@]}" cp "$big" "$out.cp"
      time_run cat ":" "${pin[@]}" cat "$big"
      [ "$r" -eq 0 ] && times=$keep
    done
    rm -f "$out.zeph" "$out.mp3" "$out.dd" "$out.cp"
    echo "#### $mb MB, pinned to $c CPUs ($cpus)"
    echo
    echo "| command | min | median | / durable copy | / cat | / cp | goal, 2 CPUs / 4 CPUs |"
    echo "|---|---|---|---|---|---|---|"
    row() { # NAME LABEL DD GOAL
      local s
      s=$(stats "$1")
      echo "| $2 | $(echo "$s" | awk '{ printf "%.3f s", $1 }') | $(echo "$s" | awk '{ printf "%.3f s", $2 }') | $(ratio "$1" "$3") | $(ratio "$1" cat) | $(ratio "$1" cp) | $4 |"
    }
    row enc-fresh "encode, fresh target" dd-fresh "<= 1.25x / 1.05x durable copy"
    row enc-over "encode over an old file" dd-over "<= 1.25x / 1.05x durable copy"
    row enc-null "encode -o /dev/null" dd-fresh ""
    row dec-fresh "decode, fresh target" dd-fresh "<= 1.10x / 0.95x durable copy"
    row dec-over "decode over an old file" dd-over "<= 1.10x / 0.95x durable copy"
    row info "info, no key" dd-fresh "<= 1.5x cat"
    row info-key "info, with a key" dd-fresh "<= 2.2x / 2.0x cat"
    row dd-fresh "dd bs=1M conv=fsync, fresh" dd-fresh ""
    row dd-over "dd bs=1M conv=fsync, over" dd-over ""
    row cp "cp" dd-fresh ""
    row cat "cat >/dev/null" dd-fresh ""
    echo
    for pair in "encode:enc-fresh:dd-fresh" "decode:dec-fresh:dd-fresh" "info:info:cat" "info-key:info-key:cat"; do
      IFS=: read -r label a b <<<"$pair"
      awk -v l="$label" -v c="$c" -v mb="$mb" -v a="$(stats "$a")" -v b="$(stats "$b")" \
        'BEGIN { split(a, x, " "); split(b, y, " "); printf "%s/%dMB/%dcpu %.3f\n", l, mb, c, x[1] / y[1] }' >>"$plot"
    done
  done
  peak() { /usr/bin/time -f '%M' "$@" 2>&1 >/dev/null | tail -1; }
  echo "Peak resident memory at $mb MB: encode $(peak "$zeph" encode --quiet --force --kek "$kek" -o "$out.zeph" "$big" | awk '{ printf "%.1f", $1 / 1024 }') MB," \
    "decode $(peak "$zeph" decode --force --kek "$kek" -o "$out.mp3" "$work/s$mb.zeph" | awk '{ printf "%.1f", $1 / 1024 }') MB," \
    "info with a key $(peak "$zeph" info --kek "$kek" "$work/s$mb.zeph" | awk '{ printf "%.1f", $1 / 1024 }') MB (at most 48 MB per process)."
  echo
  rm -f "$out.zeph" "$out.mp3"
done

if [ "$jobs" != 0 ]; then
  # 16 files of 25 MB; one file alone gives "one file's throughput".
  make_stream 25 "$work/one.mp3"
  mkdir -p "$work/jobs/in" "$work/jobs/enc" "$work/jobs/dec" "$work/jobs/dd"
  files=()
  for i in $(seq -w 1 16); do
    [ -s "$work/jobs/in/f$i.mp3" ] || cp "$work/one.mp3" "$work/jobs/in/f$i.mp3"
    files+=("$work/jobs/in/f$i.mp3")
  done
  $zeph encode --quiet --force --jobs 4 --kek "$kek" -d "$work/jobs/enc" "${files[@]}"
  zfiles=("$work"/jobs/enc/*.zeph)
  $zeph encode --quiet --force --kek "$kek" -o "$work/one.zeph" "$work/one.mp3"
  echo "#### --jobs N over 16 files of 25 MB (outputs overwritten; throughput against N times one file's, and against N parallel durable copies)"
  echo
  echo "| CPUs | N | encode | / (N x one file's) | / xargs -P N dd | decode | / (N x one file's) | / xargs -P N dd | goal |"
  echo "|---|---|---|---|---|---|---|---|---|"
  for c in "${coreSets[@]}"; do
    pin=(taskset -c "0-$((c - 1))")
    for n in 2 4; do
      [ "$n" -le "$c" ] || continue
      : >"$times"
      for ((r = 0; r < runs + 1; r++)); do
        [ "$r" -eq 0 ] && keep=$times && times=/dev/null
        time_run one-enc ":" "${pin[@]}" "$zeph" encode --quiet --force --kek "$kek" -o "$work/one.out.zeph" "$work/one.mp3"
        time_run one-dec ":" "${pin[@]}" "$zeph" decode --force --kek "$kek" -o "$work/one.out.mp3" "$work/one.zeph"
        time_run jobs-enc ":" "${pin[@]}" "$zeph" encode --quiet --force --jobs "$n" --kek "$kek" -d "$work/jobs/enc" "${files[@]}"
        time_run jobs-dec ":" "${pin[@]}" "$zeph" decode --force --jobs "$n" --kek "$kek" -d "$work/jobs/dec" "${zfiles[@]}"
        time_run jobs-dd ":" "${pin[@]}" sh -c 'd=$1; shift; printf "%s\n" "$@" |
          xargs -P "$0" -I{} sh -c "dd if={} of=$d/\$(basename {}) bs=1M conv=fsync status=none"' \
          "$n" "$work/jobs/dd" "${files[@]}"
        [ "$r" -eq 0 ] && times=$keep
      done
      # Throughput ratio to N x one file's: 16 t1 / (N tN), minima.
      scal() { awk -v o="$(stats "$1")" -v j="$(stats "$2")" -v n="$n" 'BEGIN { split(o, x, " "); split(j, y, " "); printf "%.2f", 16 * x[1] / (n * y[1]) }'; }
      par() { awk -v j="$(stats "$1")" -v d="$(stats jobs-dd)" 'BEGIN { split(j, x, " "); split(d, y, " "); printf "%.2fx", x[1] / y[1] }'; }
      echo "| $c | $n | $(stats jobs-enc | awk '{ printf "%.3f s", $1 }') | $(scal one-enc jobs-enc) | $(par jobs-enc) | $(stats jobs-dec | awk '{ printf "%.3f s", $1 }') | $(scal one-dec jobs-dec) | $(par jobs-dec) | >= 0.8 until N durable copies |"
      echo "jobs-enc/N$n/${c}cpu $(scal one-enc jobs-enc)" >>"$plot"
    done
  done
  echo
fi

if [ -n "$png" ] && [ -s "$plot" ]; then
  gnuplot <<GP
set terminal pngcairo size 1000,500 font ",10"
set output "$png"
set title "zeph against copying the same file: ratio of minima (encode, decode: / dd conv=fsync; info: / cat; jobs: / N x one file)"
set style data histogram
set style fill solid 0.7
set boxwidth 0.8
set xtics rotate by -40
set ylabel "ratio"
set grid y
set yrange [0:*]
plot "$plot" using 2:xtic(1) notitle
GP
fi
