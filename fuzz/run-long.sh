#!/usr/bin/env bash
# fuzz/run-long.sh TARGET SECONDS [JOBS]
#
# A long run of one fuzz target that grows the committed corpus: fuzzes in
# build/fuzz-work/TARGET (seeded from fuzz/corpus/TARGET, or from the MP3
# fixtures when that is empty) with JOBS processes (-fork=JOBS, default 2)
# for SECONDS of wall clock, then minimises the union back into
# fuzz/corpus/TARGET (-merge=1) and appends one line of figures to
# fuzz/runs.tsv. A crash or a failed property stops the run; its input is
# kept in build/fuzz-crashes/TARGET/ and the script fails.
#
# Log: build/fuzz-logs/TARGET-<UTC time>.log. Commit fuzz/corpus and
# fuzz/runs.tsv afterwards, and bring docs/reliability.md up to date.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$ZEPH_ROOT"

target=${1:?usage: fuzz/run-long.sh TARGET SECONDS [JOBS]}
seconds=${2:?usage: fuzz/run-long.sh TARGET SECONDS [JOBS]}
jobs=${3:-2}

# ZEPH_FUZZ_BUILD: another build tree of the fuzz preset (default build/fuzz).
bin=${ZEPH_FUZZ_BUILD:-build/fuzz}/fuzz/$target
if [ ! -x "$bin" ]; then
  ensure_packages clang-14 libclang-rt-14-dev
  configure_build fuzz
fi
[ -x "$bin" ] || { echo "no fuzz target $target" >&2; exit 2; }

corpus=fuzz/corpus/$target
work=build/fuzz-work/$target
crashes=build/fuzz-crashes/$target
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
rc=0
ZEPH_FUZZ_STATS=1 "$bin" "${ZEPH_FUZZ_OPTIONS[@]}" -fork="$jobs" -max_total_time="$seconds" \
  -artifact_prefix="$crashes/" "$work" >"$logfile" 2>&1 || rc=$?

# Executions and coverage as libFuzzer's fork mode reports them, last line.
last=$(grep -E '^#[0-9]+: cov:' "$logfile" | tail -1 || true)
execs=$(sed -E 's/^#([0-9]+):.*/\1/' <<<"$last")
forkcov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$last")
found=$(sed -E 's/.*oom\/timeout\/crash: ([0-9/]+).*/\1/' <<<"$last")
wall=$(sed -E 's/.* time: ([0-9]+)s.*/\1/' <<<"$last")

# Minimise the union into the committed corpus.
merged=build/fuzz-work/$target.merged
rm -rf "$merged"
mkdir -p "$merged"
"$bin" "${ZEPH_FUZZ_OPTIONS[@]}" -merge=1 "$merged" "$corpus" "$work" >>"$logfile" 2>&1
rm -rf "$corpus"
mv "$merged" "$corpus"

# Coverage of the minimised corpus in one process: edges as "cov:".
inited=$("$bin" "${ZEPH_FUZZ_OPTIONS[@]}" -runs=0 "$corpus" 2>&1 | grep -E 'INITED|DONE' | tail -1)
cov=$(sed -E 's/.* cov: ([0-9]+).*/\1/' <<<"$inited")
ft=$(sed -E 's/.* ft: ([0-9]+).*/\1/' <<<"$inited")
files=$(find "$corpus" -type f | wc -l)
kb=$(( $(du -sb "$corpus" | cut -f1) / 1024 ))

[ -s fuzz/runs.tsv ] ||
  printf 'utc_start\ttarget\twall_s\tjobs\tcpu_s\texecs\tfork_cov\tcov_edges\tft\tcorpus_files\tcorpus_kb\toom/timeout/crash\texit\n' >fuzz/runs.tsv
printf '%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\t%s\n' "$stamp" "$target" "${wall:-0}" "$jobs" \
  "$(( ${wall:-0} * jobs ))" "${execs:-0}" "${forkcov:-0}" "${cov:-0}" "${ft:-0}" "$files" "$kb" \
  "${found:-?}" "$rc" >>fuzz/runs.tsv
tail -1 fuzz/runs.tsv >&2
if [ "$rc" -ne 0 ]; then
  echo "$target stopped with status $rc: see $logfile and $crashes/" >&2
  exit "$rc"
fi
