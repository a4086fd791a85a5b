#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The man pages and docs/cli.md held to the program's option table, as its
# help pages give it (they are written from the table): each command's
# page describes exactly the options the command takes, short forms beside
# their long ones, and docs/cli.md names every option and none the program
# lacks. The completions are held to the same help pages by
# completion_test.sh.
# Usage: docs_test.sh ZEPH_PROGRAM SOURCE_ROOT
set -u
zeph=$(realpath "$1")
root=$(realpath "$2")
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The long options a command's help lists, one a line, sorted.
help_options() {
  "$zeph" "$1" --help | grep -E '^ +(-[a-zA-Z0-9], )?--' | grep -oE -- '--[a-z][a-z-]*' | sort -u
}
# Its short forms, "-o --output" a line.
help_pairs() {
  "$zeph" "$1" --help | sed -nE 's/^ +(-[a-zA-Z0-9]), (--[a-z-]+).*/\1 \2/p' | sort -u
}
# The option items of a man page: the lines of OPTIONS that open with one.
man_items() {
  sed -n '/^# OPTIONS/,/^# /p' "$root/docs/man/zeph-$1.1.scd" | grep -E '^\*-'
}

all=""
for cmd in encode decode info wrap-key rekey new-kek; do
  page=docs/man/zeph-$cmd.1.scd
  [ -f "$root/$page" ] || { fail "$page is missing"; continue; }
  want=$(help_options "$cmd")
  all+=$'\n'$want
  got=$(man_items "$cmd" | grep -oE -- '\*--[a-z][a-z-]*\*' | tr -d '*' | sort -u)
  [ "$got" = "$want" ] ||
    fail "$page: its OPTIONS differ from the table's options of $cmd:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"
  while read -r short long; do
    [ -n "$short" ] || continue
    man_items "$cmd" | grep -qF -- "*$short*, *$long*" || fail "$page: $short and $long are not given together"
  done <<<"$(help_pairs "$cmd")"
  # No short form the command lacks.
  for short in $(man_items "$cmd" | grep -oE -- '\*-[a-zA-Z0-9]\*' | tr -d '*' | sort -u); do
    help_pairs "$cmd" | grep -q -- "^$short " || fail "$page: $short is no option of $cmd"
  done
done

all=$(sort -u <<<"$all" | sed '/^$/d')
# What docs/cli.md names in code spans of zeph's own (`--kek`, `zeph encode
# -r`), not of other programs (`lame --freeformat`).
mentioned=$(grep -oE -- '`[^`]*`' "$root/docs/cli.md" | grep -E -- '^`(-|zeph)' |
  grep -oE -- '(^|[^a-zA-Z0-9-])--[a-z][a-z-]*[a-z]' | grep -oE -- '--[a-z-]+' | sort -u)
for option in $all; do
  grep -qx -- "$option" <<<"$mentioned" || fail "docs/cli.md does not name $option"
done
for option in $mentioned; do
  case $option in --help | --version) continue ;; esac
  grep -qx -- "$option" <<<"$all" || fail "docs/cli.md names $option, which no command takes"
done
exit $failed
