#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The command-line host against cp on a 100 MB MP3 file with a warm page
# cache: wall time of `zeph encode`, `decode` and `info` against `cp` in the
# same hyperfine run, once overwriting the previous output (--force; cp over
# its copy) and once with a fresh target (the output removed before each
# run), the core count named; peak memory at 25 and 100 MB (it must not grow
# with the file); the share of the host's time spent inside the library's
# chunk calls (perf, where it works). Prints a Markdown section.
# Usage: bench/cli_vs_cp.sh [ZEPH_BINARY]   (default: build/bench/tools/zeph/zeph)
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages hyperfine time jq

zeph=${1:-$ZEPH_ROOT/build/bench/tools/zeph/zeph}
if [ ! -x "$zeph" ]; then
  echo "cli_vs_cp: no zeph host at $zeph (build the zeph_cli target first); skipped" >&2
  exit 0
fi
work=$ZEPH_ROOT/build/bench/cli
mkdir -p "$work"
kek=0123456789

# make_stream MB FILE: whole copies of the 128 kbit/s fixture (each a complete
# stream of frames) up to at least SIZE MB, built by doubling.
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

make_stream 100 "$work/big.mp3"
make_stream 25 "$work/quarter.mp3"
bytes=$(stat -c %s "$work/big.mp3")
cores=$(nproc)

encode() { echo "$zeph encode --quiet --force --kek $kek -o $work/out.zeph $1"; }
decode() { echo "$zeph decode --force --kek $kek -o $work/out.mp3 $work/big.zeph"; }
$zeph encode --quiet --force --kek $kek -o "$work/big.zeph" "$work/big.mp3"

# Warm cache: hyperfine's warm-up runs read the file first. Overwriting:
# each command replaces what its previous run wrote. Fresh: the output is
# removed before each run (--prepare, not timed).
runs=${ZEPH_CLI_RUNS:-10}
hyperfine --style none --warmup 2 --runs "$runs" --export-json "$work/overwrite.json" \
  -n "encode" "$(encode "$work/big.mp3")" \
  -n "decode" "$(decode)" \
  -n "info" "$zeph info $work/big.zeph" \
  -n "cp" "cp $work/big.mp3 $work/out.cp" >&2
hyperfine --style none --warmup 2 --runs "$runs" --export-json "$work/fresh.json" \
  --prepare "rm -f $work/out.zeph $work/out.mp3 $work/out.cp" \
  -n "encode" "$(encode "$work/big.mp3")" \
  -n "decode" "$(decode)" \
  -n "cp" "cp $work/big.mp3 $work/out.cp" >&2

median() { jq ".results[] | select(.command == \"$2\") | .median" "$work/$1.json"; }

peak() { /usr/bin/time -f '%M' sh -c "$1 2>/dev/null" 2>&1 >/dev/null | tail -1; }
rss_big=$(peak "$(encode "$work/big.mp3")")
rss_quarter=$(peak "$(encode "$work/quarter.mp3")")
rss_decode=$(peak "$(decode)")

# The library's share: samples under its chunk calls (EncodeToZeph and what
# it calls) over all samples of the host, kernel time included.
share=""
if perf record -q -o "$work/perf.data" --call-graph dwarf -F 2000 -- $(encode "$work/big.mp3") >/dev/null 2>&1; then
  share=$(perf report -i "$work/perf.data" --children --sort sym --stdio 2>/dev/null |
    awk '/^ +[0-9.]+%/ && ($0 ~ /\] EncodeToZeph *$/ || $0 ~ /\] zeph::EncipherFrames *$/) {
           gsub("%", "", $1); if ($1 > best) best = $1 } END { if (best > 0) print best }')
fi

awk -v b="$bytes" -v n="$cores" -v runs="$runs" \
  -v eo="$(median overwrite encode)" -v dw="$(median overwrite decode)" -v io="$(median overwrite info)" \
  -v co="$(median overwrite cp)" -v ef="$(median fresh encode)" -v df="$(median fresh decode)" \
  -v cf="$(median fresh cp)" -v rb="$rss_big" -v rq="$rss_quarter" -v rd="$rss_decode" -v sh="$share" 'BEGIN {
  printf "### Command-line host on a %.0f MB MP3 (warm page cache, %d cores, median of %d runs)\n\n", b / 1e6, n, runs
  printf "| | overwriting | / cp | fresh target | / cp | target (overwriting, fresh) |\n|---|---|---|---|---|---|\n"
  printf "| `zeph encode` | %.3f s | %.2fx | %.3f s | %.2fx | 1.25x, 2.0x |\n", eo, eo / co, ef, ef / cf
  printf "| `zeph decode` | %.3f s | %.2fx | %.3f s | %.2fx | 1.25x, 1.8x |\n", dw, dw / co, df, df / cf
  printf "| `zeph info` | %.3f s | %.2fx | | | 0.4x |\n", io, io / co
  printf "| `cp` | %.3f s | 1x | %.3f s | 1x | |\n\n", co, cf
  printf "Peak resident memory: `zeph encode` %.1f MB at %.0f MB, %.1f MB at %.0f MB; `zeph decode` %.1f MB.\n\n", rb / 1024, b / 1e6, rq / 1024, b / 4e6, rd / 1024
  if (sh != "") {
    lib = sh / 100
    printf "Inside the library'"'"'s chunk calls: %.1f%% of the host'"'"'s samples (perf).\n", sh
  } else {
    printf "The library'"'"'s share of the time was not measured (perf is not usable here).\n"
  }
}'
