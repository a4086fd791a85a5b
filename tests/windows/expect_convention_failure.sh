#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The host run against a DLL whose EncodeToZeph is stdcall must fail, and
# fail on the calling-convention check, not for any other reason.
#   expect_convention_failure.sh EMULATOR... HOST.exe DLL
set -uo pipefail
out=$("$@" - - - - 2>&1)
rc=$?
printf '%s\n' "$out"
if [ "$rc" -eq 0 ]; then
  echo "the host accepted a stdcall EncodeToZeph" >&2
  exit 1
fi
if ! grep -q "FAIL calling convention: .*the callee removed 20 bytes of arguments (stdcall)" <<<"$out"; then
  echo "the host failed (status $rc), but not on the calling convention" >&2
  exit 1
fi
echo "rejected as expected: status $rc"
