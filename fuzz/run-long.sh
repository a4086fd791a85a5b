#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# fuzz/run-long.sh TARGET SECONDS [JOBS]
#
# A long run of one fuzz target that grows the committed corpus: fuzzes in
# build/fuzz-work/TARGET (seeded from fuzz/corpus/TARGET, or from the MP3
# fixtures when that is empty, and fuzz/regressions/TARGET) with JOBS processes (-fork=JOBS, default 2)
# for SECONDS of wall clock, then minimises the union back into
# fuzz/corpus/TARGET (-merge=1) and appends one line of figures to
# fuzz/runs.tsv. A crash or a failed property stops the run; its input is
# kept in build/fuzz-crashes/TARGET/ and the script fails.
#
# ZEPH_FUZZ_BUILD names another build tree of the fuzz preset (default
# build/fuzz; built when missing), ZEPH_FUZZ_LIBRARY the commit it was built
# from when that is not the checkout's. Log: build/fuzz-logs/TARGET-<UTC>.log.
# Commit fuzz/corpus and fuzz/runs.tsv afterwards and bring
# docs/reliability.md up to date.
set -euo pipefail

# Everything runs from main, which bash has read whole before it starts: an
# edit of this file during a run cannot change the run.
main() {
  source "$(dirname "$0")/../scripts/lib/common.sh"
  cd "$ZEPH_ROOT"

  local target=${1:?usage: fuzz/run-long.sh TARGET SECONDS [JOBS]}
  local seconds=${2:?usage: fuzz/run-long.sh TARGET SECONDS [JOBS]}
  local jobs=${3:-2}
  local build=${ZEPH_FUZZ_BUILD:-build/fuzz}
  local bin=$build/fuzz/$target
  if [ ! -x "$bin" ] && [ "$build" = build/fuzz ]; then
    ensure_packages clang-14 libclang-rt-14-dev
    configure_build fuzz
  fi
  [ -x "$bin" ] || { echo "no fuzz target $bin" >&2; exit 2; }
  # The library the target was built from: the commit of the tree's src/.
  # The library the target was built from (ZEPH_FUZZ_LIBRARY, else the
  # commit that last changed src/).
  local library=${ZEPH_FUZZ_LIBRARY:-$(git log -1 --format=%h -- src)}

  local corpus=fuzz/corpus/$target work=build/fuzz-work/$target crashes=build/fuzz-crashes/$target
  local stamp logfile
  stamp=$(date -u +%Y%m%dT%H%M%SZ)
  logfile=build/fuzz-logs/$target-$stamp.log
  mkdir -p "$corpus" "$work" "$crashes" build/fuzz-logs
  cp -n "$corpus"/* "$work"/ 2>/dev/null || true
  if [ -z "$(ls -A "$work")" ]; then
    python3 fuzz/make_seeds.py build/fuzz-seeds
    cp build/fuzz-seeds/"$target"/* "$work"/
  fi

  # shellcheck source=fuzz/options.sh
  source fuzz/options.sh
  log "fuzzing $target for ${seconds}s with $jobs processes; log $logfile"
  local rc=0 regressions=()
  [ -d "fuzz/regressions/$target" ] && regressions=("fuzz/regressions/$target")
  ZEPH_FUZZ_STATS=1 "$bin" "${ZEPH_FUZZ_OPTIONS[@]}" -fork="$jobs" -max_total_time="$seconds" \
    -artifact_prefix="$crashes/" "$work" "${regressions[@]}" >"$logfile" 2>&1 || rc=$?

  merge_corpus "$bin" "$corpus" "$work" "$logfile"
  record "$stamp" "$target" "$jobs" "$library" "$bin" "$corpus" "$logfile" "$rc"
  if [ "$rc" -ne 0 ]; then
    echo "$target stopped with status $rc: see $logfile and $crashes/" >&2
    exit "$rc"
  fi
}

# merge_corpus BIN CORPUS WORK LOG: the union, minimised, becomes CORPUS.
merge_corpus() {
  local bin=$1 corpus=$2 work=$3 logfile=$4
  local merged=$work.merged
  rm -rf "$merged"
  mkdir -p "$merged"
  "$bin" "${ZEPH_FUZZ_OPTIONS[@]}" -merge=1 "$merged" "$corpus" "$work" >>"$logfile" 2>&1
  rm -rf "$corpus"
  mv "$merged" "$corpus"
}

# record STAMP TARGET JOBS LIBRARY BIN CORPUS LOG RC: one line of fuzz/runs.tsv.
record() {
  local stamp=$1 target=$2 jobs=$3 library=$4 bin=$5 corpus=$6 logfile=$7 rc=$8
  # Executions, wall time and findings as libFuzzer's fork mode reports
  # them on its last status line.
  local last execs wall found
  last=$(grep -E '^#[0-9]+: cov:' "$logfile" | tail -1 || true)
  execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
  wall=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$last")
  found=$(sed -E 's/.*oom\/timeout\/crash: ([0-9/]+).*/\1/' <<<"$last")
  # Coverage of the minimised corpus in one process: "cov:" counts edges.
  local inited cov ft files kib
  inited=$("$bin" "${ZEPH_FUZZ_OPTIONS[@]}" -runs=0 "$corpus" 2>&1 | grep -E 'INITED' | tail -1)
  cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$inited")
  ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$inited")
  files=$(find "$corpus" -type f | wc -l)
  kib=$(($(du -sb "$corpus" | cut -f1) / 1024))
  [ -s fuzz/runs.tsv ] || printf '%s\n' "$(printf '%s\t' utc_start target library wall_s jobs cpu_s execs \
    cov_edges ft corpus_files corpus_kib oom/timeout/crash)exit" >fuzz/runs.tsv
  printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$stamp" "$target" "$library" "${wall:-0}" \
    "$jobs" "$((${wall:-0} * jobs))" "${execs:-0}" "${cov:-0}" "${ft:-0}" "$files" "$kib" "${found:-?}" \
    "$rc" >>fuzz/runs.tsv
  tail -1 fuzz/runs.tsv >&2
}

if [ "${1:-}" = --record ]; then
  # fuzz/run-long.sh --record TARGET LOG JOBS LIBRARY RC: merge and record a
  # run whose script did not get to it (the run was stopped).
  shift
  source "$(dirname "$0")/../scripts/lib/common.sh"
  cd "$ZEPH_ROOT"
  target=$1
  source fuzz/options.sh
  bin=${ZEPH_FUZZ_BUILD:-build/fuzz}/fuzz/$target
  stamp=$(basename "$2" .log)
  stamp=${stamp##*-}
  merge_corpus "$bin" "fuzz/corpus/$target" "build/fuzz-work/$target" "$2"
  record "$stamp" "$target" "$3" "$4" "$bin" "fuzz/corpus/$target" "$2" "$5"
  exit 0
fi
main "$@"; exit
