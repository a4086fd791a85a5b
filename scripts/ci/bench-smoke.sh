#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# CI stage: the benchmark builds, runs once briefly, and its report and plot
# scripts still read what it writes; the command-line host's copy-speed
# table runs once on its 100 MB case (2 CPUs, no --jobs part, no 1 GB
# case). No timing is judged here.
set -euo pipefail
source "$(dirname "$0")/../../bench/lib.sh"
cd "$ZEPH_ROOT"
ensure_packages "${ZEPH_BASE_PACKAGES[@]}" "${ZEPH_BENCH_PACKAGES[@]}"

dir=$ZEPH_BENCH_DIR
bench_build zeph_bench zeph_cli
"$dir/bench/zeph_bench" --benchmark_min_time=0.01 --benchmark_out="$dir/smoke.json" \
  --benchmark_out_format=json >/dev/null
bench/report.sh "$dir/smoke.json" >"$dir/smoke-report.md"
bench/plot.sh "$dir/smoke.json" "$dir/smoke.png"
grep -q '^| 5 |' "$dir/smoke-report.md" || { echo "bench-smoke: report has no block table" >&2; exit 1; }
echo "bench smoke: $(jq '[.benchmarks[] | select(.run_type == "iteration")] | length' "$dir/smoke.json") benchmarks ran"
ZEPH_CLI_RUNS=1 ZEPH_CLI_CORES=2 ZEPH_CLI_JOBS=0 ZEPH_CLI_SIZES=100 \
  bench/cli_vs_cp.sh "$dir/tools/zeph/zeph" "$dir/smoke-cli.png" >"$dir/smoke-cli.md"
grep -q '^| encode, fresh target |' "$dir/smoke-cli.md" || { echo "bench-smoke: no copy-speed table" >&2; exit 1; }
echo "bench smoke: the copy-speed table ran once"
