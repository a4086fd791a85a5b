#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Stage: the library as other projects get it. Builds a release tree of its
# own (no tests), installs it into a scratch prefix and builds the consumer
# program against it with find_package and with pkg-config; checks the man
# pages with groff's warnings and against the program's --help; checks that
# a package build refuses to configure without an explicit MasterKey.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"

ensure_packages "${ZEPH_BASE_PACKAGES[@]}" scdoc groff-base man-db

build=build/consumer
mkdir -p "$build"
cmake --preset consumer -DZEPH_MASTER_KEY="$(zeph_master_key)" >"$build/configure-log.txt" 2>&1 ||
  { cat "$build/configure-log.txt" >&2; exit 1; }
cmake --build --preset consumer -j"$(nproc)" >&2

bash tests/consumer/run.sh "$build"

# Man pages: every page the tool has is built, renders without a single
# groff warning, and mentions every option its --help lists, a short form
# beside its long one.
zeph=$(find "$build" -name zeph -type f -perm -u+x -not -path "*/CMakeFiles/*" -print -quit)
if [ -n "$zeph" ]; then
  pages=(zeph zeph-encode zeph-decode zeph-info zeph-wrap-key zeph-rekey zeph-new-kek)
  for page in "${pages[@]}"; do
    troff="$build/man/$page.1"
    [ -s "$troff" ] || { echo "man page $page(1) was not built" >&2; exit 1; }
    warnings=$(groff -man -ww -z "$troff" 2>&1 >/dev/null)
    warnings+=$(MANWIDTH=80 man --warnings -l "$troff" 2>&1 >/dev/null)
    [ -z "$warnings" ] || { printf 'man page %s(1):\n%s\n' "$page" "$warnings" >&2; exit 1; }
    if [ "$page" = zeph ]; then help=$("$zeph" --help); else help=$("$zeph" "${page#zeph-}" --help); fi
    for option in $(grep -o -- '--[a-z][a-z-]*' <<<"$help" | sort -u); do
      grep -q -- "\*${option}\*" "docs/man/$page.1.scd" ||
        { echo "man page $page(1) does not describe $option" >&2; exit 1; }
    done
    # An option with a short form is described under both: "*-o*, *--output*".
    for pair in $(sed -nE 's/^ +(-[a-zA-Z0-9]), (--[a-z-]+).*/\1,\2/p' <<<"$help"); do
      grep -q -- "\*${pair%,*}\*, \*${pair#*,}\*" "docs/man/$page.1.scd" ||
        { echo "man page $page(1) does not give ${pair/,/ and } together" >&2; exit 1; }
    done
  done
  echo "man pages: ${#pages[@]} render without warnings and cover every option of --help"
fi

# A package build stops at configure without -DZEPH_MASTER_KEY.
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
if (unset ZEPH_MASTER_KEY; cmake --preset package -B "$scratch/build") >"$scratch/log" 2>&1; then
  echo "cmake --preset package configured without ZEPH_MASTER_KEY" >&2
  exit 1
fi
grep -q "ZEPH_MASTER_KEY is not set" "$scratch/log" || { cat "$scratch/log" >&2; exit 1; }
echo "package preset: refuses to configure without ZEPH_MASTER_KEY"
