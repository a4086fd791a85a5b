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
exec wine "$@"
