#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# fuzz/report.sh: the fuzzing table of docs/reliability.md from fuzz/runs.tsv,
# one row per target: runs, process-hours (wall x processes), executions,
# edges covered by the committed corpus (its latest run) and findings.
set -euo pipefail
cd "$(dirname "$0")"
echo "| target | runs | libraries | wall h | process h | executions | edges (cov) | features | corpus | crashes / timeouts / OOM | runs stopped by a finding |"
echo "|---|---|---|---|---|---|---|---|---|---|---|"
awk -F'\t' '
  NR == 1 { next }
  {
    t = $2; runs[t]++; cpu[t] += $6; wall[t] += $4; execs[t] += $7; cov[t] = $8; ft[t] = $9
    files[t] = $10; kib[t] = $11; split($12, f, "/"); oom[t] += f[1]; tmo[t] += f[2]; crash[t] += f[3]
    if ($13 != 0 && $13 != 72 && $13 != 143) stopped[t]++  # 72, 143: stopped by hand
    if (!(t in libs)) libs[t] = $3
    else if (index(libs[t], $3) == 0) libs[t] = libs[t] ", " $3
  }
  END {
    for (t in runs)
      printf "| %s | %d | %s | %.2f | %.2f | %d | %d | %d | %d files, %d KiB | %d / %d / %d | %d |\n", t, runs[t], libs[t],
        wall[t] / 3600, cpu[t] / 3600, execs[t], cov[t], ft[t], files[t], kib[t], crash[t], tmo[t], oom[t], stopped[t]
  }' runs.tsv | sort
