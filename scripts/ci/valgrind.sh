#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# CI: the native unit and end-to-end tests under valgrind memcheck, on a
# plain Debug build (no sanitizers) in build/valgrind. Every test runs under
# valgrind, and so does every program it starts (--trace-children); any
# memcheck error or definite leak makes valgrind exit 99, which fails the
# test and the stage. Only definite leaks are shown, too: ctest counts every
# leak record it is shown as a defect, and a program that a test kills with
# a signal midway leaves its threads' stacks "possibly lost".
#
# The tests run are the `valgrind` test preset's: labels unit and cli,
# without those labelled no-valgrind where they are declared (a script
# around nm, and the large-count cases that take about 80 s each under
# memcheck); those run natively and under ASan/UBSan in scripts/test.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages "${ZEPH_BASE_PACKAGES[@]}" valgrind

dir=build/valgrind
configure_build valgrind

log=$dir/memcheck.log
rc=0
# (-T runs in the folder it is given, not the preset's.)
ctest --preset valgrind --test-dir "$dir" -T memcheck -j"$(nproc)" \
  --overwrite MemoryCheckCommand="$(command -v valgrind)" \
  --overwrite "MemoryCheckCommandOptions=--error-exitcode=99 --leak-check=full --errors-for-leak-kinds=definite --show-leak-kinds=definite --trace-children=yes --num-callers=30 -q" \
  2>&1 | tee "$log" || rc=$?
# ctest's own count of defects, in case a test passed on valgrind's exit code.
if grep -Eq 'Defects: [1-9]' "$log"; then
  echo "valgrind reported defects: see $dir/Testing/Temporary/MemoryChecker.*.log" >&2
  rc=1
fi
[ "$rc" -eq 0 ] || exit "$rc"
log "valgrind: no memcheck errors"
