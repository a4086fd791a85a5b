#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# fuzz/coverage.sh: line and branch coverage of the library (src/) and the
# host library's readers (host/) reached by the committed corpora, replayed
# once through targets built with clang's source-based coverage in
# build/fuzz-cov. Prints llvm-cov's summary per file.
set -euo pipefail
source "$(dirname "$0")/../scripts/lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages clang-14 libclang-rt-14-dev llvm-14

dir=build/fuzz-cov
flags="-fsanitize=fuzzer-no-link -fprofile-instr-generate -fcoverage-mapping"
cmake --preset fuzz -B "$dir" -DZEPH_MASTER_KEY="$(zeph_master_key)" -DCMAKE_C_FLAGS="$flags" \
  -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_EXE_LINKER_FLAGS="-fprofile-instr-generate" >&2
cmake --build "$dir" --target zeph_fuzz -j"$(nproc)" >&2

rm -rf "$dir/profiles"
mkdir -p "$dir/profiles"
objects=()
for bin in "$dir"/fuzz/fuzz_*; do
  [ -x "$bin" ] || continue
  target=$(basename "$bin")
  # shellcheck source=fuzz/options.sh
  source fuzz/options.sh
  LLVM_PROFILE_FILE="$dir/profiles/$target.profraw" "$bin" "${ZEPH_FUZZ_OPTIONS[@]}" -runs=0 \
    "fuzz/corpus/$target" >/dev/null 2>&1
  objects+=(-object "$bin")
done
llvm-profdata-14 merge -sparse "$dir"/profiles/*.profraw -o "$dir/profiles/all.profdata"
# As the table in docs/reliability.md: lines and branches per file.
llvm-cov-14 report "${objects[@]:1}" -instr-profile="$dir/profiles/all.profdata" \
  "$ZEPH_ROOT/src" "$ZEPH_ROOT/host" "$ZEPH_ROOT/native" "$ZEPH_ROOT/tools/zeph" 2>/dev/null | sed "s|$ZEPH_ROOT/||" |
  awk 'BEGIN { print "| file | lines | missed | line cover | branches | missed | branch cover |"
               print "|---|---|---|---|---|---|---|" }
       /^(src|host|tools|TOTAL)/ && $8 > 0 { printf "| %s | %s | %s | %s | %s | %s | %s |\n", $1, $8, $9, $10, $11, $12, $13 }'
