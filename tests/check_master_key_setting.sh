#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# ZEPH_MASTER_KEY at configure time: a malformed value stops the configure
# step and says what is wrong; no value draws a random key with a warning.
set -uo pipefail
src=$1
generator=${2:-Ninja}
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
fail=0

configure() {
  rm -rf "$scratch/b"
  cmake -S "$src" -B "$scratch/b" -G "$generator" -DZEPH_BUILD_TESTS=OFF -DZEPH_BUILD_TOOLS=OFF "$@" >"$scratch/out" 2>&1
}

expect() {  # expect STATUS PATTERN ARGS...
  local want=$1 pattern=$2
  shift 2
  configure "$@"
  local got=$?
  if { [ "$want" = ok ] && [ $got -ne 0 ]; } || { [ "$want" = fail ] && [ $got -eq 0 ]; } ||
     ! tr -s ' \n' '  ' <"$scratch/out" | grep -q -- "$pattern"; then
    echo "FAILED: configure $* (exit $got) should $want with '$pattern':" >&2
    cat "$scratch/out" >&2
    fail=1
  else
    echo "ok: $* -> $want, '$pattern'"
  fi
}

expect fail "the value given has 5 characters" -DZEPH_MASTER_KEY=12345
expect fail "the value given has 11 characters" -DZEPH_MASTER_KEY=0123456789A
expect fail "'G' is not a hexadecimal digit" -DZEPH_MASTER_KEY=01234G6789
expect ok "drew a random MasterKey" -UZEPH_MASTER_KEY
expect ok "Generating done" -DZEPH_MASTER_KEY=0123456789
expect fail "must be given the MasterKey explicitly" -DZEPH_REQUIRE_MASTER_KEY=ON
# The example earlier READMEs printed: a warning, and no package build.
expect ok "known to everyone: version-3 files" -DZEPH_MASTER_KEY=7C3E91A05B
expect fail "a package build refuses it" -DZEPH_MASTER_KEY=7c3e91a05b -DZEPH_REQUIRE_MASTER_KEY=ON
exit $fail
