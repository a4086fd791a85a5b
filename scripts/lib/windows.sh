# SPDX-License-Identifier: BSD-2-Clause
# Shared by the Windows stages: the MinGW-w64 toolchains and wine, and one
# wine server at a time. Source after common.sh.
# shellcheck shell=bash

# windows_ensure_packages [PKG...]: both MinGW-w64 toolchains, wine for
# 32-bit and 64-bit programs (a prefix made with both is a 64-bit one,
# which runs either), and the packages given.
windows_ensure_packages() {
  # wine32 is an i386 package: the architecture comes first.
  if ! dpkg --print-foreign-architectures | grep -qx i386; then
    if [ "$(id -u)" -ne 0 ]; then
      echo "wine32 needs the i386 architecture; run as root:" >&2
      echo "  sudo dpkg --add-architecture i386 && sudo apt-get update" >&2
      exit 1
    fi
    log "adding the i386 architecture for wine32"
    dpkg --add-architecture i386
    apt-get update -q >&2
    export ZEPH_APT_UPDATED=1
  fi
  ensure_packages "${ZEPH_BASE_PACKAGES[@]}" g++-mingw-w64-i686-posix gcc-mingw-w64-i686-posix \
    binutils-mingw-w64-i686 g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix binutils-mingw-w64-x86-64 \
    googletest wine wine32:i386 wine64 "$@"
  local tool
  for tool in wine wineserver wineboot i686-w64-mingw32-objdump x86_64-w64-mingw32-objdump; do
    command -v "$tool" >/dev/null || { echo "$tool not found after installing its package" >&2; exit 1; }
  done
  # Debian's wine command hands 64-bit programs to this loader.
  [ -x /usr/lib/wine/wine64 ] || { echo "/usr/lib/wine/wine64 not found after installing wine64" >&2; exit 1; }
}

# wine_start PREFIX: a wine server for PREFIX (made if missing), exported
# as WINEPREFIX with the settings of cmake/wine-run.sh. Its streams go
# nowhere, or whatever waits on the caller's pipes would wait on wine's
# services too. The caller traps wine_stop on EXIT.
ZEPH_WINE_PREFIX=
wine_start() {
  wine_stop
  export WINEPREFIX=$1
  export WINEDEBUG=-all,err+module
  export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
  export DISPLAY=
  mkdir -p "$WINEPREFIX"
  # A persistent server left by a run that was killed would make -p fail.
  wineserver -k </dev/null >/dev/null 2>&1 || true
  ZEPH_WINE_PREFIX=$WINEPREFIX
  wineserver -p </dev/null >/dev/null 2>&1
  wineboot --init </dev/null >/dev/null 2>&1
}

# wine_stop: ends the server wine_start started, if any.
wine_stop() {
  [ -n "$ZEPH_WINE_PREFIX" ] || return 0
  WINEPREFIX=$ZEPH_WINE_PREFIX wineserver -k </dev/null >/dev/null 2>&1 || true
  ZEPH_WINE_PREFIX=
}
