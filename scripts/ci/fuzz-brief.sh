#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# CI: every fuzz target for a short fixed time (60 s) over a copy of its
# committed corpus (so CI never grows the repository) and its regression
# inputs (fuzz/regressions/). A crash, a sanitizer report or a failed
# property stops the target and fails the stage; the input is left in
# build/fuzz-crashes/ci/. Long runs: fuzz/run-long.sh.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages "${ZEPH_BASE_PACKAGES[@]}" clang-14 libclang-rt-14-dev

configure_build fuzz
seconds=${ZEPH_FUZZ_SECONDS:-60}
crashes=build/fuzz-crashes/ci
mkdir -p "$crashes"
for bin in build/fuzz/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  target=$(basename "$bin")
  # shellcheck source=fuzz/options.sh
  source fuzz/options.sh
  work=$(mktemp -d)
  cp -r "fuzz/corpus/$target/." "$work/" 2>/dev/null || true
  log "fuzz $target for ${seconds}s"
  rc=0
  regressions=()
  [ -d "fuzz/regressions/$target" ] && regressions=("fuzz/regressions/$target")
  "$bin" "${ZEPH_FUZZ_OPTIONS[@]}" -max_total_time="$seconds" -artifact_prefix="$crashes/$target-" "$work" \
    "${regressions[@]}" >"$work.log" 2>&1 || rc=$?
  grep -E '^#[0-9]+.*(INITED|DONE)|^stat::number_of_executed_units' "$work.log" >&2 || true
  if [ "$rc" -ne 0 ]; then
    tail -40 "$work.log" >&2
    echo "fuzz target $target failed (status $rc); input in $crashes/" >&2
    exit 1
  fi
  rm -rf "$work" "$work.log"
done
log "fuzz targets: no crash, no failed property"
