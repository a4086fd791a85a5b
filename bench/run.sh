#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The whole performance report in one command: a release build with the
# benchmark in build/bench, one run of zeph_bench (interleaved
# repetitions, least time kept) into build/bench/results.json, the ratio tables
# (build/bench/report.md, also printed), docs/throughput.png, and the
# command-line host against cp when the host is part of the build.
# Usage: bench/run.sh [zeph_bench arguments, e.g. --benchmark_filter=block/]
set -euo pipefail
source "$(dirname "$0")/lib.sh"
cd "$ZEPH_ROOT"
ensure_packages "${ZEPH_BASE_PACKAGES[@]}" "${ZEPH_BENCH_PACKAGES[@]}" hyperfine time

dir=$ZEPH_BENCH_DIR
log "release benchmark build in $dir"
bench_build zeph_bench zeph_cli

json=$dir/results.json
log "zeph_bench -> $json"
"$dir/bench/zeph_bench" --benchmark_min_time=0.15 --benchmark_repetitions=7 \
  --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true \
  --benchmark_out="$json" --benchmark_out_format=json "$@" >&2

report=$dir/report.md
{
  echo "CPU: $(lscpu | sed -n 's/^Model name: *//p' | head -1), $(nproc) cores; $(uname -sr); $(g++ --version | head -1)"
  echo
  bench/report.sh "$json"
  echo
  if [ -x "$dir/tools/zeph/zeph" ]; then
    bench/cli_vs_cp.sh "$dir/tools/zeph/zeph" docs/copy_speed.png
  else
    echo "(no command-line host in this build: bench/cli_vs_cp.sh skipped)"
  fi
} >"$report"
bench/plot.sh "$json" docs/throughput.png
cat "$report"
