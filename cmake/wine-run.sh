#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs a Windows program under wine, headless, in the prefix given first:
#   wine-run.sh PREFIX PROGRAM.exe [ARGS...]
# WINEDEBUG keeps loader errors: with -all alone a missing DLL only shows
# as exit status 53.
set -euo pipefail
prefix=$1
shift
case "$prefix" in
  /*) ;;
  *) echo "wine-run.sh: the prefix must be an absolute path: $prefix" >&2; exit 2 ;;
esac
mkdir -p "$prefix"
export WINEPREFIX=$prefix
export WINEDEBUG=-all,err+module
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
export DISPLAY=
# A 64-bit program goes to wine64's loader itself: through `wine` it runs
# under start.exe, which under load has failed to start it ("ShellExecuteEx
# failed: Internal error").
loader=wine
if [ -f "$1" ] && [ -x /usr/lib/wine/wine64 ]; then
  pe=$(od -An -tu4 -j60 -N4 "$1" | tr -d ' ')
  [ -n "$pe" ] && [ "$(od -An -tx2 -j$((pe + 4)) -N2 "$1" | tr -d ' ')" = 8664 ] && loader=/usr/lib/wine/wine64
fi
exec "$loader" "$@"
