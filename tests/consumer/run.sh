#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Installs a built Zeph tree into a scratch prefix and builds the consumer
# program against that copy twice, as other projects would: with
# find_package(zeph) and with pkg-config. Each build is run on a fixture.
#
# usage: tests/consumer/run.sh BUILD_DIR
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:?usage: run.sh BUILD_DIR}" && pwd)
fixture="$here/../fixtures/mpeg1-l3-cbr128.mp3"
version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
major=${version%%.*}

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/prefix"

fail() {
  echo "consumer: FAILED: $*" >&2
  exit 1
}

# The consumer must load the library from the scratch prefix, not a copy
# installed on the machine.
check_loads_from_prefix() {
  local lib
  lib=$(env "$@" ldd "$exe" | awk '$1 == "libzeph.so.'"$major"'" {print $3}')
  case "$lib" in
    "$prefix"/*) ;;
    *) fail "$exe loads libzeph.so.$major from '${lib:-nowhere}', not from $prefix" ;;
  esac
}

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log"

# The layout C and C++ users expect.
libdir=$(dirname "$(find "$prefix" -name "libzeph.so.$version" -print -quit)")
[ "$libdir" != . ] || fail "no libzeph.so.$version installed"
[ "$(readlink "$libdir/libzeph.so")" = "libzeph.so.$major" ] || fail "libzeph.so is not a link to libzeph.so.$major"
[ "$(readlink "$libdir/libzeph.so.$major")" = "libzeph.so.$version" ] ||
  fail "libzeph.so.$major is not a link to libzeph.so.$version"
soname=$(readelf -d "$libdir/libzeph.so.$version" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')
[ "$soname" = "libzeph.so.$major" ] || fail "SONAME is '$soname', not libzeph.so.$major"
for f in include/zeph/zeph.h "${libdir#"$prefix"/}/cmake/zeph/zephConfig.cmake" \
  "${libdir#"$prefix"/}/cmake/zeph/zephConfigVersion.cmake" "${libdir#"$prefix"/}/pkgconfig/zeph.pc"; do
  [ -f "$prefix/$f" ] || fail "$f is not installed"
done
if [ -x "$prefix/bin/zeph" ]; then
  "$prefix/bin/zeph" --version | grep -q "$version" || fail "installed zeph does not report version $version"
  for page in "$build"/man/*.1; do
    [ -e "$page" ] || continue
    page=$(basename "$page")
    [ -f "$prefix/share/man/man1/$page.gz" ] || [ -f "$prefix/share/man/man1/$page" ] ||
      fail "man page $page is not installed"
  done
fi

# 1. CMake: find_package(zeph 1 REQUIRED) and zeph::zeph.
cmake -S "$here" -B "$tmp/cmake-build" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" >"$tmp/cmake.log" 2>&1 ||
  { cat "$tmp/cmake.log" >&2; fail "find_package(zeph $major) did not configure"; }
found=$(sed -n 's/^zeph_DIR:PATH=//p' "$tmp/cmake-build/CMakeCache.txt")
[ "$found" = "$libdir/cmake/zeph" ] || fail "find_package found zeph in '$found', not in $libdir/cmake/zeph"
cmake --build "$tmp/cmake-build" >"$tmp/build.log" 2>&1 || { cat "$tmp/build.log" >&2; fail "CMake build"; }
exe="$tmp/cmake-build/consumer"
check_loads_from_prefix
"$exe" "$fixture" || fail "the find_package build did not pass"

# The version file: another major version is refused.
if cmake -S "$here" -B "$tmp/cmake-other" -G Ninja -DCMAKE_PREFIX_PATH="$prefix" \
  -DZEPH_WANTED_VERSION=$((major + 1)) >"$tmp/other.log" 2>&1; then
  fail "find_package(zeph $((major + 1))) accepted version $version"
fi
grep -q "version: $version" "$tmp/other.log" || { cat "$tmp/other.log" >&2; fail "no version mismatch reported"; }

# 2. pkg-config: plain cc with the flags zeph.pc gives.
export PKG_CONFIG_PATH="$libdir/pkgconfig"
[ "$(pkg-config --modversion zeph)" = "$version" ] || fail "pkg-config reports version $(pkg-config --modversion zeph)"
[ "$(pkg-config --variable=prefix zeph)" = "$prefix" ] || fail "zeph.pc names prefix $(pkg-config --variable=prefix zeph)"
exe="$tmp/consumer-pc"
# shellcheck disable=SC2046  # the flags are words
"${CC:-cc}" -std=c99 -Wall -Wextra -Werror -pedantic "$here/main.c" -o "$exe" $(pkg-config --cflags --libs zeph)
check_loads_from_prefix LD_LIBRARY_PATH="$libdir"
LD_LIBRARY_PATH="$libdir" "$exe" "$fixture" || fail "the pkg-config build did not pass"

echo "consumer: installed $version into a scratch prefix; find_package and pkg-config builds pass"
