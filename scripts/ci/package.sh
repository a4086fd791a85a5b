#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# CI stage: the Debian packages. Builds libzeph1, libzeph-dev, zeph and
# gstreamer1.0-zeph with
# the package preset and this run's MasterKey, installs them with apt, uses
# them (the tool on a fixture, both header versions, a decode round trip;
# the consumer program against the installed development files), checks
# what each package holds, then purges them and checks that they are gone.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"

ensure_packages "${ZEPH_BASE_PACKAGES[@]}" dpkg-dev file scdoc groff-base man-db lintian \
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-base-apps gstreamer1.0-plugins-good \
  gstreamer1.0-plugins-ugly

if [ -z "${ZEPH_MASTER_KEY:-}" ]; then
  echo "package stage: set ZEPH_MASTER_KEY (ten hex digits): packages are built with an explicit MasterKey" >&2
  exit 1
fi
[ "$(id -u)" -eq 0 ] || { echo "package stage: installs packages, so it runs as root" >&2; exit 1; }

packages=(gstreamer1.0-zeph zeph libzeph-dev libzeph1)
apt_log=$ZEPH_ROOT/build/package-apt.log
mkdir -p "$ZEPH_ROOT/build"
: >"$apt_log"
# apt-get, its chatter kept in a log that is shown only when it fails.
apt_quiet() {
  DEBIAN_FRONTEND=noninteractive apt-get -q "$@" >>"$apt_log" 2>&1 || { cat "$apt_log" >&2; return 1; }
}
purge() {
  local installed
  installed=$({ dpkg-query -W -f='${Package} ${Status}\n' "${packages[@]}" 2>/dev/null || true; } |
    awk '$NF == "installed" || $NF == "config-files" {print $1}')
  [ -z "$installed" ] && return 0
  # shellcheck disable=SC2086  # package names are words
  apt_quiet remove --purge -y $installed
}

build=build/package
rm -rf "$build"  # a fresh tree: a package build never reuses a drawn key
log "package build"
cmake --preset package -DZEPH_MASTER_KEY="$ZEPH_MASTER_KEY" >"$ZEPH_ROOT/build/package-configure.log" 2>&1 ||
  { cat "$ZEPH_ROOT/build/package-configure.log" >&2; exit 1; }
cmake --build --preset package -j"$(nproc)" >&2
cpack --preset package >&2

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
for p in "${packages[@]}"; do
  deb="$build/${p}_${version}_${arch}.deb"
  [ -f "$deb" ] || { echo "missing $deb; built: $(ls "$build"/*.deb)" >&2; exit 1; }
  [ "$(dpkg-deb -f "$deb" Version)" = "$version" ] || { echo "$deb: version is not $version" >&2; exit 1; }
  echo "$p: Depends: $(dpkg-deb -f "$deb" Depends)"
done
[ "$(dpkg-deb -f "$build/libzeph-dev_${version}_${arch}.deb" Depends)" = "libzeph1 (= $version)" ] ||
  { echo "libzeph-dev must depend on libzeph1 (= $version) exactly" >&2; exit 1; }
dpkg-deb -f "$build/zeph_${version}_${arch}.deb" Depends | grep -q libc6 ||
  { echo "zeph has no computed dependencies (dpkg-shlibdeps did not run?)" >&2; exit 1; }

# Debian's own checks: no error and no warning, except those a package's
# override file (cmake/debian/) explains.
log "lintian"
report=$(lintian --fail-on none --show-overrides "$build"/*.deb 2>&1 | { grep -v '^running with root privileges' || true; })
[ -z "$report" ] || printf '%s\n' "$report" >&2
if grep -q '^[EW]: ' <<<"$report"; then
  echo "lintian: errors or warnings that no override explains (above)" >&2
  exit 1
fi
echo "lintian: no errors; warnings only where an override says why ($(grep -c '^O: ' <<<"$report") overridden)"

log "install the packages"
purge
trap purge EXIT
apt_quiet install -y ./"$build"/*.deb

# What each package holds.
libdir=/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
expect() {
  local package=$1 path
  shift
  for path in "$@"; do
    dpkg -L "$package" | grep -qx "$path" || { echo "$package does not hold $path" >&2; exit 1; }
  done
}
for p in "${packages[@]}"; do
  expect "$p" "/usr/share/doc/$p/copyright" "/usr/share/doc/$p/changelog.gz"
done
expect libzeph1 "$libdir/libzeph.so.$version" "$libdir/libzeph.so.${version%%.*}"
expect libzeph-dev /usr/include/zeph/zeph.h "$libdir/libzeph.so" "$libdir/pkgconfig/zeph.pc" \
  "$libdir/cmake/zeph/zephConfig.cmake" "$libdir/cmake/zeph/zephConfigVersion.cmake"
expect zeph /usr/bin/zeph /usr/share/man/man1/zeph.1.gz /usr/share/man/man1/zeph-encode.1.gz \
  /usr/share/man/man1/zeph-decode.1.gz /usr/share/man/man1/zeph-info.1.gz /usr/share/man/man1/zeph-wrap-key.1.gz \
  /usr/share/man/man1/zeph-rekey.1.gz /usr/share/man/man1/zeph-new-kek.1.gz \
  /usr/share/bash-completion/completions/zeph /usr/share/zsh/vendor-completions/_zeph
expect gstreamer1.0-zeph "$libdir/gstreamer-1.0/libgstzeph.so"
if dpkg -L libzeph1 | grep -q -e '\.h$' -e 'libzeph\.so$'; then
  echo "libzeph1 holds development files" >&2
  exit 1
fi

log "use the installed packages"
work=$(mktemp -d)
trap 'purge; rm -rf "$work"' EXIT
[ "$(command -v zeph)" = /usr/bin/zeph ] || { echo "zeph on PATH is $(command -v zeph)" >&2; exit 1; }
# The settings only tests use are not compiled into what is shipped.
if strings /usr/bin/zeph | grep -E 'ZEPH_(WINDOW|NO_TMPFILE|RANDOM_SEED|TEST_[A-Z_]+)'; then
  echo "the packaged zeph reads test-only settings (built with ZEPH_TEST_SEAMS)" >&2
  exit 1
fi
zeph --version | tee "$work/version"
grep -q "$version" "$work/version" || { echo "zeph --version does not report $version" >&2; exit 1; }
fixture=tests/fixtures/sample.mp3
kek=0123456789
zeph encode "$fixture" --kek "$kek" -o "$work/v2.zeph"
zeph decode "$work/v2.zeph" --kek "$kek" -o "$work/v2.mp3"
cmp "$fixture" "$work/v2.mp3"
! cmp -s <(tail -c +27 "$work/v2.zeph") "$fixture" || { echo "encode left the stream as it was" >&2; exit 1; }
wrapped=$(zeph wrap-key --kek "$kek")
zeph encode "$fixture" --wrapped-key "$wrapped" -o "$work/v3.zeph"
zeph decode "$work/v3.zeph" --wrapped-key "$wrapped" -o "$work/v3.mp3"
cmp "$fixture" "$work/v3.mp3"
zeph info "$work/v3.zeph" >/dev/null
echo "zeph: version-2 and version-3 round trips of $fixture are exact"
bash -c 'source /usr/share/bash-completion/completions/zeph && complete -p zeph' ||
  { echo "the installed bash completion does not set up zeph" >&2; exit 1; }
for page in zeph zeph-encode zeph-decode zeph-info zeph-wrap-key zeph-rekey zeph-new-kek; do
  warnings=$(MANWIDTH=80 man --warnings "$page" 2>&1 >/dev/null)
  [ -z "$warnings" ] || { printf 'installed man page %s:\n%s\n' "$page" "$warnings" >&2; exit 1; }
done

# The player plugin: found by GStreamer with no variable set; gst-play-1.0
# plays a file to its end with a key in the user's key file.
(
  unset GST_PLUGIN_PATH GST_PLUGIN_PATH_1_0 GST_PLUGIN_SYSTEM_PATH GST_PLUGIN_SYSTEM_PATH_1_0 ZEPH_KEK ZEPH_KEK_FILE
  export HOME=$work/home XDG_CONFIG_HOME=
  mkdir -p "$HOME/.config/zeph"
  inspect=$(gst-inspect-1.0 zeph)
  grep -q "zephdec: Zeph file decoder" <<<"$inspect" && grep -q "application/x-zeph: zeph" <<<"$inspect" ||
    { printf '%s\n' "$inspect" >&2; echo "gst-inspect-1.0 zeph: no element or type finder" >&2; exit 1; }
  printf '# the key of v2.zeph\n%s\n' "$kek" >"$HOME/.config/zeph/keys"
  chmod 600 "$HOME/.config/zeph/keys"
  played=$(timeout 60 gst-play-1.0 --no-interactive --audiosink=fakesink "$work/v2.zeph" 2>&1)
  grep -q "Reached end of play list" <<<"$played" && ! grep -qi "error" <<<"$played" ||
    { printf '%s\n' "$played" >&2; echo "gst-play-1.0 did not play v2.zeph to its end" >&2; exit 1; }
  echo "gstreamer1.0-zeph: gst-inspect-1.0 finds it; gst-play-1.0 plays a Zeph file to its end"
)

# The development package serves both kinds of builds from /usr.
cmake -S tests/consumer -B "$work/consumer" -G Ninja >"$work/consumer.log" 2>&1 ||
  { cat "$work/consumer.log" >&2; exit 1; }
cmake --build "$work/consumer" >/dev/null
"$work/consumer/consumer" tests/fixtures/mpeg1-l3-cbr128.mp3
# shellcheck disable=SC2046  # the flags are words
cc -std=c99 -Wall -Wextra -Werror -pedantic tests/consumer/main.c -o "$work/consumer-pc" $(pkg-config --cflags --libs zeph)
"$work/consumer-pc" tests/fixtures/mpeg1-l3-cbr128.mp3

log "remove the packages"
apt_quiet remove --purge -y "${packages[@]}"
for p in "${packages[@]}"; do
  if dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q installed; then
    echo "$p is still installed" >&2
    exit 1
  fi
done
for f in /usr/bin/zeph "$libdir/gstreamer-1.0/libgstzeph.so" "$libdir/libzeph.so.${version%%.*}" /usr/include/zeph/zeph.h /usr/share/man/man1/zeph.1.gz; do
  [ ! -e "$f" ] || { echo "$f is still there after the purge" >&2; exit 1; }
done
if ldconfig -p | grep -q libzeph; then echo "ldconfig still lists libzeph" >&2; exit 1; fi
echo "packages: ${packages[*]} built, installed, used and purged"
