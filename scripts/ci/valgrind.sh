#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# CI: the native unit and end-to-end tests under valgrind memcheck, on a
# plain Debug build (no sanitizers) in build/valgrind. Every test runs under
# valgrind, and so does every program it starts (--trace-children); any
# memcheck error or definite leak makes valgrind exit 99, which fails the
# test and the stage.
#
# Left out: `exports` (a shell script reading the library with nm) and the
# large-count cases that walk all 2^31 positions (about 80 s each under
# memcheck; one of them is kept): they run natively and under
# ASan/UBSan in scripts/test.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages "${ZEPH_BASE_PACKAGES[@]}" valgrind

dir=build/valgrind
cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZEPH_WERROR=ON -DZEPH_BUILD_TESTS=ON \
  -DZEPH_MASTER_KEY="$(zeph_master_key)" >&2
cmake --build "$dir" -j"$(nproc)" >&2

skip='^exports$|^NearIntMax/LargeCounts\.ResultAndFrames/(FrameConfirmed|FrameTooLong|FewerLeft|SyncIn|SyncAnd|FalseSync|NonByte)'
log=$dir/memcheck.log
rc=0
ctest --test-dir "$dir" -T memcheck -L '^(unit|cli)$' -E "$skip" -j"$(nproc)" --output-on-failure \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --trace-children=yes --num-callers=30 -q" \
  2>&1 | tee "$log" || rc=$?
# ctest's own count of defects, in case a test passed on valgrind's exit code.
if grep -Eq 'Defects: [1-9]' "$log"; then
  echo "valgrind reported defects: see $dir/Testing/Temporary/MemoryChecker.*.log" >&2
  rc=1
fi
[ "$rc" -eq 0 ] || exit "$rc"
log "valgrind: no memcheck errors"
