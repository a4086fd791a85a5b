#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The Windows host's enciphered fixtures equal the Linux build's byte for
# byte: one output per fixture on each side, and most of them changed.
#   compare_outputs.sh FIXTUREDIR LINUXOUT WINDOWSOUT
set -euo pipefail
fixtures=$1
linux=$2
windows=$3
same=0 changed=0 bad=0
for f in "$fixtures"/*.mp3; do
  name=$(basename "$f").zeph
  for side in "$linux" "$windows"; do
    [ -f "$side/$name" ] || { echo "FAIL missing $side/$name" >&2; bad=1; continue 2; }
  done
  if cmp "$linux/$name" "$windows/$name"; then
    same=$((same + 1))
    cmp -s "$f" "$linux/$name" || changed=$((changed + 1))
  else
    bad=1
  fi
done
[ "$same" -gt 0 ] || { echo "FAIL no fixtures compared" >&2; exit 1; }
# A fixture whose frames all went unenciphered would compare equal for no
# reason; most of them hold frames the scanner confirms.
[ "$changed" -ge $((same / 2)) ] || { echo "FAIL only $changed of $same outputs differ from their input" >&2; exit 1; }
[ "$bad" -eq 0 ] || exit 1
echo "Linux and Windows outputs identical for $same fixtures ($changed enciphered)"
