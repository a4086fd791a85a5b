#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The Windows release archives, one per architecture, made by CPack (ZIP)
# from the windows-i686 and windows-x86_64 builds, and checked as a host
# developer gets them: each unpacked into a clean folder, its contents
# listed and checked, zeph.dll's tables and zeph.lib's names checked, and C
# hosts built against the unpacked archive alone (MinGW with
# lib/libzeph.dll.a; the same source with clang and lld-link, MSVC's way,
# with lib/zeph.lib; tests/consumer through the CMake package), run under
# wine with the archive's bin folder as the only place to find zeph.dll, the
# first two enciphering every fixture exactly as the Linux build does; and
# zeph.exe --version, when the archive has the program, naming the library
# version.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
source "$ZEPH_ROOT/scripts/lib/windows.sh"
cd "$ZEPH_ROOT"
stage_start=$SECONDS

# clang and lld-link for the MSVC-style host, llvm-dlltool for zeph.lib and
# that host's kernel32.lib (there is no Windows SDK).
windows_ensure_packages clang lld llvm
for tool in clang lld-link llvm-dlltool; do
  command -v "$tool" >/dev/null || { echo "$tool not found after installing its package" >&2; exit 1; }
done

work=$ZEPH_ROOT/build/windows-archive
mkdir -p "$work"
key=5A17C0DE42  # the fixtures' key, as in the DLL stage's comparison

log "Linux reference outputs (build/windows-reference)"
configure_build windows-reference
rm -rf "$work/linux-out"
build/windows-reference/tests/windows/encipher_fixtures "$key" tests/fixtures "$work/linux-out"

# One prefix for both architectures' programs: it must be a 64-bit one (a
# prefix made before wine64 was installed is 32-bit only; it is made anew).
prefix=$work/wineprefix
[ -d "$prefix/drive_c/windows" ] && [ ! -d "$prefix/drive_c/windows/syswow64" ] && rm -rf "$prefix"
trap wine_stop EXIT
export WINEARCH=win64
wine_start "$prefix"
[ -d "$prefix/drive_c/windows/syswow64" ] || { echo "$prefix is not a 64-bit wine prefix" >&2; exit 1; }

consumer_src=$ZEPH_ROOT/tests/windows/archive/consumer.c
cflags=(-std=c11 -O2 -Wall -Wextra -Wpedantic -Werror)
for arch in i686 x86_64; do
  build=$ZEPH_ROOT/build/windows-$arch
  log "windows-$arch: build and archive"
  configure_build "windows-$arch"
  version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
  name=zeph-$version-windows-$arch
  rm -f "$build"/zeph-*.zip
  cpack --preset "windows-$arch" >"$work/cpack-$arch.log" 2>&1 || { cat "$work/cpack-$arch.log" >&2; exit 1; }
  zip=$build/$name.zip
  [ -f "$zip" ] || { echo "cpack made no $zip; made: $(ls "$build"/*.zip 2>/dev/null)" >&2; exit 1; }

  # A clean folder for each run: nothing but the archive's contents.
  dest=$work/$arch
  rm -rf "$dest"
  mkdir -p "$dest/unpacked" "$dest/hosts"
  (cd "$dest/unpacked" && cmake -E tar xf "$zip")
  root=$dest/unpacked/$name
  [ "$(ls "$dest/unpacked")" = "$name" ] || { echo "$zip does not hold the one folder $name" >&2; exit 1; }
  log "$name.zip ($(stat -c %s "$zip") bytes)"
  (cd "$root" && find . -type f -printf '%10s  %P\n' | sort -k2)

  expected=(bin/zeph.dll include/zeph/zeph.h lib/zeph.def lib/libzeph.dll.a lib/zeph.lib
    lib/cmake/zeph/zephConfig.cmake lib/pkgconfig/zeph.pc README.md LICENSE docs/platforms.md docs/using-the-library.md)
  # The program is in the archive exactly when the build has it.
  has_cli=0
  targets=$(ninja -C "$build" -t targets all)
  if grep -q '^zeph_cli:' <<<"$targets"; then
    has_cli=1
    expected+=(bin/zeph.exe)
  fi
  for f in "${expected[@]}"; do
    [ -f "$root/$f" ] || { echo "FAIL $name.zip has no $f" >&2; exit 1; }
  done
  # Nothing else: no test program, nothing the install rules do not name.
  expected_list=$(printf '%s\n' "${expected[@]}")
  while read -r f; do
    case $f in
      docs/*) [ -f "$f" ] || { echo "FAIL $name.zip holds $f, which docs/ does not" >&2; exit 1; } ;;
      lib/cmake/zeph/*.cmake) ;;
      *) grep -qxF "$f" <<<"$expected_list" ||
        { echo "FAIL $name.zip holds $f, which no release has" >&2; exit 1; } ;;
    esac
  done < <(cd "$root" && find . -type f -printf '%P\n')
  cmp -s "$root/lib/zeph.def" src/entry/zeph.def || { echo "FAIL lib/zeph.def is not src/entry/zeph.def" >&2; exit 1; }
  # The README is the Windows one: no Debian words, and zeph.dll beside the program.
  cmp -s "$root/README.md" docs/windows/README.md || { echo "FAIL README.md is not docs/windows/README.md" >&2; exit 1; }
  ! grep -nE 'apt-get|ldconfig|RPATH|/usr/' "$root/README.md" || { echo "FAIL README.md speaks of Linux" >&2; exit 1; }
  grep -q 'zeph.dll. beside' "$root/README.md" || { echo "FAIL README.md does not say where zeph.dll goes" >&2; exit 1; }
  tests/windows/check_dll.sh "$arch-w64-mingw32-objdump" "$root/bin/zeph.dll"
  # zeph.lib defines the names MSVC's compiler gives a C function and its
  # import: on i686 with cdecl's leading underscore, on x64 without.
  case $arch in
    i686) want="_EncodeToZeph __imp__EncodeToZeph" ;;
    x86_64) want="EncodeToZeph __imp_EncodeToZeph" ;;
  esac
  defined=$(llvm-nm "$root/lib/zeph.lib" | awk '$2 == "T" {print $3}' | LC_ALL=C sort | tr '\n' ' ')
  [ "$defined" = "$want " ] || { echo "FAIL lib/zeph.lib defines '$defined', not '$want'" >&2; exit 1; }
  echo "lib/zeph.lib: $defined"
  # zeph.pc finds its prefix from its own folder, wherever the archive is.
  pc_prefix=$(PKG_CONFIG_LIBDIR=$root/lib/pkgconfig pkg-config --variable=prefix zeph)
  [ "$(cd "$pc_prefix" && pwd)" = "$root" ] || { echo "FAIL zeph.pc's prefix is $pc_prefix, not $root" >&2; exit 1; }
  echo "zeph.pc: prefix $pc_prefix"

  log "$name: C host built with MinGW against lib/libzeph.dll.a"
  hosts=$dest/hosts
  "$arch-w64-mingw32-gcc-posix" "${cflags[@]}" -I"$root/include" "$consumer_src" "$root/lib/libzeph.dll.a" \
    -static-libgcc -o "$hosts/consumer-mingw.exe"

  log "$name: C host built with clang and lld-link against lib/zeph.lib (no C runtime)"
  case $arch in
    i686) triple=i686-pc-windows-msvc machine=i386 ;;
    x86_64) triple=x86_64-pc-windows-msvc machine=i386:x86-64 ;;
  esac
  # The i686 names carry stdcall's @n, which -k drops from what the DLL is
  # asked for; x64 names have none.
  if [ "$arch" = i686 ]; then
    cp tests/windows/archive/kernel32.def "$hosts/kernel32.def"
  else
    sed 's/@[0-9]*$//' tests/windows/archive/kernel32.def >"$hosts/kernel32.def"
  fi
  llvm-dlltool -m "$machine" -k -d "$hosts/kernel32.def" -l "$hosts/kernel32.lib"
  clang --target="$triple" "${cflags[@]}" -ffreestanding -DZEPH_CONSUMER_NO_CRT -I"$root/include" \
    -c "$consumer_src" -o "$hosts/consumer.obj"
  lld-link /nologo /nodefaultlib /subsystem:console /entry:ConsumerEntry "/out:$hosts/consumer-msvc.exe" \
    "$hosts/consumer.obj" "$root/lib/zeph.lib" "$hosts/kernel32.lib"

  log "$name: tests/consumer (plain C) built with MinGW through find_package(zeph) in lib/cmake"
  cmake -S tests/consumer -B "$hosts/cmake" -G Ninja --toolchain "$ZEPH_ROOT/cmake/toolchain-$arch-mingw.cmake" \
    -DCMAKE_BUILD_TYPE=Release -Dzeph_DIR="$root/lib/cmake/zeph" >"$hosts/cmake.log" 2>&1 ||
    { cat "$hosts/cmake.log" >&2; exit 1; }
  cmake --build "$hosts/cmake" >>"$hosts/cmake.log" 2>&1 || { cat "$hosts/cmake.log" >&2; exit 1; }
  cp "$hosts/cmake/consumer.exe" "$hosts/consumer-cmake.exe"

  # The control: without the archive's bin folder no zeph.dll is found
  # (wine reports the missing DLL and the host never starts).
  if (cd "$hosts" && wine ./consumer-msvc.exe "$key" "$ZEPH_ROOT/tests/fixtures" "$hosts/control-out" </dev/null) \
    >"$hosts/control.log" 2>&1; then
    echo "FAIL consumer-msvc.exe ran without the archive's bin folder: another zeph.dll is within reach" >&2
    exit 1
  fi
  grep -q 'Library zeph.dll .* not found' "$hosts/control.log" ||
    { cat "$hosts/control.log" >&2; echo "FAIL the control failed, but not for want of zeph.dll" >&2; exit 1; }
  echo "without the archive's bin folder: zeph.dll not found, the host does not start"

  for host in consumer-mingw consumer-msvc consumer-cmake; do
    imports=$("$arch-w64-mingw32-objdump" -p "$hosts/$host.exe" | awk '/DLL Name:/ {print $3}' | tr '\n' ' ')
    grep -qw zeph.dll <<<"$imports" || { echo "FAIL $host.exe does not import zeph.dll: $imports" >&2; exit 1; }
    log "$name: $host.exe under wine (imports: $imports)"
    # zeph.dll only from the archive's bin folder: none beside the host.
    archive_bin="Z:${root//\//\\}\\bin"
    if [ "$host" = consumer-cmake ]; then
      # Its own checks of one fixture's frames and header; exit 0 when all hold.
      (cd "$hosts" && WINEPATH=$archive_bin wine "./$host.exe" "$ZEPH_ROOT/tests/fixtures/mpeg1-l3-cbr128.mp3" </dev/null)
      echo "$host.exe: passed"
      continue
    fi
    said=$(cd "$hosts" && WINEPATH=$archive_bin wine "./$host.exe" "$key" "$ZEPH_ROOT/tests/fixtures" "$hosts/$host-out" </dev/null)
    printf '%s\n' "$said"
    grep -qixF "zeph.dll loaded from $archive_bin\\zeph.dll" <<<"$said" ||
      { echo "FAIL $host.exe did not load the archive's zeph.dll" >&2; exit 1; }
    tests/windows/compare_outputs.sh tests/fixtures "$work/linux-out" "$hosts/$host-out"
  done

  if [ "$has_cli" -eq 1 ]; then
    log "$name: bin/zeph.exe --version"
    # The program carries the library and its runtime: no zeph.dll, no
    # MinGW runtime DLL to find beside it.
    imports=$("$arch-w64-mingw32-objdump" -p "$root/bin/zeph.exe" | awk '/DLL Name:/ {print $3}' | tr '\n' ' ')
    if grep -qiE '(^| )(zeph|lib[^ ]*)\.dll' <<<"$imports"; then
      echo "FAIL bin/zeph.exe imports $imports" >&2
      exit 1
    fi
    echo "bin/zeph.exe imports: $imports"
    said=$(wine "$root/bin/zeph.exe" --version </dev/null | tr -d '\r')
    printf '%s\n' "$said"
    grep -qF "library $version" <<<"$said" || { echo "FAIL zeph.exe --version does not name library $version" >&2; exit 1; }
  fi
done
took "windows-archive stage" "$stage_start"
