#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The 32-bit Windows DLL: cross-built with MinGW-w64, its tests run under
# wine, its export table shown, and the Windows host's enciphered fixtures
# compared byte for byte with the Linux build's.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"

# wine32 is an i386 package: the architecture comes first.
if ! dpkg --print-foreign-architectures | grep -qx i386; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "wine32 needs the i386 architecture; run as root:" >&2
    echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
    echo "  sudo apt-get install --no-install-recommends wine wine32:i386" >&2
    exit 1
  fi
  log "adding the i386 architecture for wine32"
  dpkg --add-architecture i386
  apt-get update -q >&2
  export ZEPH_APT_UPDATED=1
fi
ensure_packages "${ZEPH_BASE_PACKAGES[@]}" g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
  binutils-mingw-w64-i686 googletest wine wine32:i386
for tool in wine wineserver wineboot i686-w64-mingw32-objdump; do
  command -v "$tool" >/dev/null || { echo "$tool not found after installing its package" >&2; exit 1; }
done

build=$ZEPH_ROOT/build/windows-i686
log "windows-i686: zeph.dll with MinGW-w64"
configure_build windows-i686

log "zeph.dll export and import tables (i686-w64-mingw32-objdump -p)"
dump=$(i686-w64-mingw32-objdump -p "$build/zeph.dll")
sed -n '/^Name /p; /^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump"
grep 'DLL Name:' <<<"$dump"

# One wine server for the whole run, in the prefix the emulator wrapper
# uses. Its streams go nowhere, or ctest would wait on the pipes it
# inherited after every test.
export WINEPREFIX=$build/wineprefix
export WINEDEBUG=-all,err+module
mkdir -p "$WINEPREFIX"
trap 'wineserver -k </dev/null >/dev/null 2>&1 || true' EXIT
wineserver -p </dev/null >/dev/null 2>&1
wineboot --init </dev/null >/dev/null 2>&1

log "windows-i686 tests under wine"
win_out=$build/tests/windows/fixtures-out
rm -rf "$win_out"
ctest --preset windows-i686 -j"$(nproc)"
# What the Windows-only tests saw: the DLL's tables, the host's checks and
# the stdcall control's rejection.
awk '/^[0-9]+\/[0-9]+ Test: windows\./ {name = $3} name && /^<end of output>/ {name = ""}
     name && !/^(Output:|-+)$/ && !/^(Command|Directory|"windows)/ && !/^[0-9]+\/[0-9]+ Test:/ {print name ": " $0}' \
  "$build/Testing/Temporary/LastTest.log"

log "Linux reference outputs (build/windows-reference)"
linux=$ZEPH_ROOT/build/windows-reference
key=$(sed -n 's/^ZEPH_WIN_FIXTURE_KEY:STRING=//p' "$build/CMakeCache.txt")
[ -n "$key" ] || { echo "ZEPH_WIN_FIXTURE_KEY missing from $build/CMakeCache.txt" >&2; exit 1; }
configure_build windows-reference
rm -rf "$linux/fixtures-out"
"$linux/tests/windows/encipher_fixtures" "$key" tests/fixtures "$linux/fixtures-out"

log "Linux and Windows enciphered fixtures"
tests/windows/compare_outputs.sh tests/fixtures "$linux/fixtures-out" "$win_out"
