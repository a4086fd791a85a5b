#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The man pages agree with the program: each command's page names every
# option its --help lists, in both forms where it has a short one.
# Usage: man_pages_test.sh ZEPH_PROGRAM MAN_FOLDER
set -u
zeph=$1
man=$2
failed=0
for cmd in encode decode info wrap-key; do
  page=$man/zeph-$cmd.1.scd
  while IFS='|' read -r short long; do
    grep -q -- "\*$long\*" "$page" || { echo "FAIL: $page does not name $long" >&2; failed=1; }
    if [ -n "$short" ]; then
      grep -q -- "\*$short\*, \*$long\*" "$page" || { echo "FAIL: $page does not give $short, $long" >&2; failed=1; }
    fi
  done < <("$zeph" "$cmd" --help | sed -nE 's/^ +(-[a-zA-Z0-9]), (--[a-z-]+).*/\1|\2/p; s/^ +(--[a-z-]+).*/|\1/p')
done
for option in -V --version -h --help; do
  grep -q -- "\*$option\*" "$man/zeph.1.scd" || { echo "FAIL: zeph.1 does not name $option" >&2; failed=1; }
done
exit $failed
