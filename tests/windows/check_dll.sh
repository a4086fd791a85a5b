#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# zeph.dll's tables: the export table names exactly EncodeToZeph,
# undecorated, and the DLL imports only Windows' own DLLs (no libgcc,
# libstdc++ or winpthread DLL that a host would have to ship).
#   check_dll.sh OBJDUMP zeph.dll
set -euo pipefail
objdump=$1
dll=$2
dump=$("$objdump" -p "$dll")

# The name pointer table lists "[ordinal] name" lines after its heading.
exports=$(awk '/\[Ordinal\/Name Pointer\] Table/ {on = 1; next} on && /^\t\[/ {print $NF; next} on {on = 0}' \
  <<<"$dump")
if [ "$exports" != "EncodeToZeph" ]; then
  echo "FAIL export names of $dll:" >&2
  printf '  %s\n' "$exports" >&2
  exit 1
fi

imports=$(awk '/DLL Name:/ {print $3}' <<<"$dump" | sort -u)
[ -n "$imports" ] || { echo "FAIL no import table found in $dll" >&2; exit 1; }
bad=0
while read -r name; do
  case "${name,,}" in
    kernel32.dll | msvcrt.dll | bcrypt.dll | advapi32.dll | ntdll.dll | user32.dll | api-ms-win-*.dll) ;;
    *) echo "FAIL $dll imports $name, not a Windows system DLL" >&2; bad=1 ;;
  esac
done <<<"$imports"
[ "$bad" -eq 0 ] || exit 1
echo "exports: EncodeToZeph (undecorated); imports: $(tr '\n' ' ' <<<"$imports")"
