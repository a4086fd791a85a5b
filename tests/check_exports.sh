#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The shared library exports exactly one symbol, EncodeToZeph, and carries
# a SONAME.
set -euo pipefail
lib=$1
exports=$(nm -D --defined-only "$lib" | awk '{print $3}' | sort)
if [ "$exports" != "EncodeToZeph" ]; then
  echo "unexpected dynamic symbols in $lib:" >&2
  echo "$exports" >&2
  exit 1
fi
soname=$(objdump -p "$lib" | awk '/SONAME/ {print $2}')
case "$soname" in
  libzeph.so.[0-9]*) echo "exports: EncodeToZeph; SONAME $soname" ;;
  *) echo "missing or unexpected SONAME: '$soname'" >&2; exit 1 ;;
esac
