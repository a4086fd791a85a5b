#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The Windows DLLs, 32-bit (the hosts') and 64-bit: cross-built with
# MinGW-w64, their tests run under wine, their export tables shown, and the
# Windows hosts' enciphered fixtures compared byte for byte with the Linux
# build's; then zeph.exe (both architectures) beside the Linux zeph.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"

source "$ZEPH_ROOT/scripts/lib/windows.sh"
windows_ensure_packages
trap wine_stop EXIT

# The same steps for both DLLs, each in its own build tree and wine prefix.
for arch in i686 x86_64; do
  build=$ZEPH_ROOT/build/windows-$arch
  log "windows-$arch: zeph.dll with MinGW-w64"
  configure_build "windows-$arch"

  log "zeph.dll ($arch) export and import tables ($arch-w64-mingw32-objdump -p)"
  dump=$("$arch-w64-mingw32-objdump" -p "$build/zeph.dll")
  sed -n '/^Name /p; /^\[Ordinal\/Name Pointer\] Table/,/^$/p' <<<"$dump"
  grep 'DLL Name:' <<<"$dump"

  # One wine server for the tests of this build, in the prefix the emulator
  # wrapper uses. The 32-bit DLL's tests keep a 32-bit prefix, as before
  # wine64 was installed: it boots faster and runs them without wine's
  # WoW64 layer (the archive stage runs 32-bit programs in a 64-bit prefix).
  # A 64-bit prefix left there is made anew.
  if [ "$arch" = i686 ]; then
    export WINEARCH=win32
    [ ! -d "$build/wineprefix/drive_c/windows/syswow64" ] || rm -rf "$build/wineprefix"
  else
    export WINEARCH=win64
  fi
  wine_start "$build/wineprefix"

  log "windows-$arch tests under wine"
  rm -rf "$build/tests/windows/fixtures-out"
  ctest --preset "windows-$arch" -j"$(nproc)"
  # What the Windows-only tests saw: the DLL's tables, the host's checks and
  # (i686) the stdcall control's rejection.
  awk '/^[0-9]+\/[0-9]+ Test: windows\./ {name = $3} name && /^<end of output>/ {name = ""}
       name && !/^(Output:|-+)$/ && !/^(Command|Directory|"windows)/ && !/^[0-9]+\/[0-9]+ Test:/ {print name ": " $0}' \
    "$build/Testing/Temporary/LastTest.log"
done
wine_stop

log "Linux reference outputs (build/windows-reference)"
linux=$ZEPH_ROOT/build/windows-reference
key=$(sed -n 's/^ZEPH_WIN_FIXTURE_KEY:STRING=//p' "$ZEPH_ROOT/build/windows-i686/CMakeCache.txt")
[ -n "$key" ] || { echo "ZEPH_WIN_FIXTURE_KEY missing from build/windows-i686/CMakeCache.txt" >&2; exit 1; }
configure_build windows-reference
rm -rf "$linux/fixtures-out"
"$linux/tests/windows/encipher_fixtures" "$key" tests/fixtures "$linux/fixtures-out"

for arch in i686 x86_64; do
  log "Linux and Windows ($arch) enciphered fixtures"
  tests/windows/compare_outputs.sh tests/fixtures "$linux/fixtures-out" "$ZEPH_ROOT/build/windows-$arch/tests/windows/fixtures-out"
done

# The command-line table (tests/cli/table_test.cpp) against each zeph.exe
# built here (its test build, zeph-test.exe, which reads ZEPH_RANDOM_SEED,
# where there is one), this tree's Linux zeph (build/windows-reference, with
# its test settings) the reference beside it. One wine server in the 64-bit
# prefix, which runs both, for all of them.
programs=()
for dir in "$ZEPH_ROOT"/build/windows-*/tools/zeph; do
  exe=$dir/zeph-test.exe
  [ -f "$exe" ] || exe=$dir/zeph.exe
  [ -f "$exe" ] || continue
  arch=$(basename "$(dirname "$(dirname "$dir")")")
  programs+=("${arch#windows-}=$exe")
done
if [ ${#programs[@]} -eq 0 ]; then
  echo "no zeph.exe built: the command-line table is left out" >&2
else
  log "the command-line table against ${programs[*]##*/build/} under wine"
  start=$SECONDS
  wine_start "$ZEPH_ROOT/build/windows-x86_64/wineprefix"
  cmake --preset windows-reference -DZEPH_MASTER_KEY="$(zeph_master_key)" \
    "-DZEPH_TABLE_WINDOWS_PROGRAMS=$(IFS=';'; echo "${programs[*]}")" >&2
  cmake --build --preset windows-reference -j"$(nproc)" >&2
  ctest --test-dir "$linux" -L '^windows-table$' -j"$(nproc)" --output-on-failure --no-tests=error
  wine_stop
  took "the command-line table under wine" "$start"
fi

# zeph.exe beside the Linux program (tests/windows/zeph_exe.sh), both
# architectures under one wine server in the 64-bit prefix, which runs both.
start=$SECONDS
wine_start "$ZEPH_ROOT/build/windows-x86_64/wineprefix"
for arch in i686 x86_64; do
  log "zeph.exe ($arch) under wine beside the Linux zeph"
  tests/windows/zeph_exe.sh "$linux/tools/zeph/zeph" "$ZEPH_ROOT/build/windows-$arch/tools/zeph" tests/fixtures \
    "$ZEPH_ROOT/build/windows-$arch/zeph-exe"
done
wine_stop
took "zeph.exe beside the Linux zeph" "$start"
