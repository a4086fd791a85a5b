#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# tests/faults/faults.sh ZEPH FIXTURES CASE [FAULT_SHIM]
#
# The zeph program meeting a fault: a full device, a folder it may not write
# in, kill -9 in the middle of a large encode or decode, its input removed or
# cut short while it reads. Afterwards there is either the complete, correct
# output (it decodes back to the input) or none at all, not even a temporary
# file; and where the program lives to tell, it exits 1 with one message
# that says what went wrong. Exit 77: the case cannot run here (skipped).
#
# The faults are placed by watching the process (/proc/PID/fd and fdinfo),
# never by timing: a program that is faster than the watcher has simply
# finished, and its output is then checked as complete.
set -uo pipefail

zeph=$1
fixtures=$2
case_name=$3
fault_shim=${4:-}  # tests/support/fault_shim.cpp
kek=0123456789

work=$(mktemp -d)
trap 'chmod -R u+w "$work" 2>/dev/null; rm -rf "$work"' EXIT
chmod 0755 "$work"

fail() {
  echo "FAIL ($case_name): $*" >&2
  exit 1
}

# run_expect_failure STDERR_PATTERN CMD...: exit 1 and one line on stderr
# matching the pattern.
run_expect_failure() {
  local pattern=$1
  shift
  local rc=0
  "$@" 2>"$work/err" || rc=$?
  [ "$rc" -eq 1 ] || fail "'$*' exited $rc, not 1 (stderr: $(cat "$work/err"))"
  [ "$(wc -l <"$work/err")" -eq 1 ] || fail "'$*' said more or less than one line: $(cat "$work/err")"
  grep -Eq "$pattern" "$work/err" || fail "'$*' said '$(cat "$work/err")', expected /$pattern/"
}

# A stream of some 50 MB: long enough that the program is caught working.
big_input() {
  for _ in $(seq 1 1500); do cat "$fixtures/sample.mp3"; done >"$1"
}

# decodes_to ZEPHFILE ORIGINAL: the Zeph file decodes to exactly ORIGINAL.
decodes_to() {
  "$zeph" decode "$1" -o "$work/check.mp3" --kek "$kek" --force 2>"$work/err" ||
    fail "$1 does not decode: $(cat "$work/err")"
  cmp -s "$work/check.mp3" "$2" || fail "$1 does not decode to $2"
  rm -f "$work/check.mp3"
}

# empty_dir DIR: nothing at all in it (no output, no temporary file).
empty_dir() {
  [ -z "$(ls -A "$1")" ] || fail "left behind in $1: $(ls -A "$1")"
}

# fd_into PID DIR: the first descriptor of PID open on a file in DIR
# (unnamed files included), or nothing.
fd_into() {
  local fd target
  for fd in /proc/"$1"/fd/*; do
    target=$(readlink "$fd" 2>/dev/null) || continue
    case $target in "$2"/*)
      echo "$fd"
      return
      ;;
    esac
  done
}

# The size of what PID has written to a file in DIR so far, or -1.
written_size() {
  local fd
  fd=$(fd_into "$1" "$2")
  [ -n "$fd" ] && stat -L -c %s "$fd" 2>/dev/null || echo -1
}

# The read position of PID in FILE, or -1.
read_position() {
  local fd
  fd=$(fd_into "$1" "$(dirname "$2")")
  [ -n "$fd" ] && awk '/^pos:/ {print $2}' /proc/"$1"/fdinfo/"${fd##*/}" 2>/dev/null || echo -1
}

alive() { kill -0 "$1" 2>/dev/null && [ "$(awk '{print $3}' /proc/"$1"/stat 2>/dev/null)" != Z ]; }

case_full_device() {
  cp "$fixtures/sample.mp3" "$work/in.mp3"
  "$zeph" encode "$work/in.mp3" -o "$work/in.zeph" --kek "$kek" || fail "setup encode"
  run_expect_failure 'No space left on device' "$zeph" encode "$work/in.mp3" -o /dev/full --kek "$kek"
  run_expect_failure 'No space left on device' "$zeph" decode "$work/in.zeph" -o /dev/full --kek "$kek"
  run_expect_failure 'stdout: No space left on device' \
    sh -c '"$0" decode "$1" -o - --kek "$2" >/dev/full' "$zeph" "$work/in.zeph" "$kek"
  run_expect_failure 'stdout: No space left on device' \
    sh -c '"$0" encode - -o - --kek "$2" <"$1" >/dev/full' "$zeph" "$work/in.mp3" "$kek"
  [ -c /dev/full ] || fail "/dev/full is no longer a device"
  [ "$(ls -A "$work")" = "$(printf 'err\nin.mp3\nin.zeph')" ] || fail "stray files: $(ls -A "$work")"
}

# A flush of the output meeting a disk error while the output is written
# (the first fdatasync fails, and the fsync after it does not repeat the
# error, as Linux reports a writeback error once): the program must not
# take the fsync's word for it. Encode and decode fail with the error and
# leave nothing behind.
case_flush_fails() {
  [ -f "$fault_shim" ] || { echo "no fault shim" >&2; exit 77; }
  mkdir "$work/in" "$work/out"
  big_input "$work/in/big.mp3"
  "$zeph" encode "$work/in/big.mp3" -o "$work/in/big.zeph" --kek "$kek" || fail "setup encode"
  local failing=(env ZEPH_FAULT=fdatasync LD_PRELOAD="$fault_shim"
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0")
  run_expect_failure 'out/big.zeph: Input/output error' \
    "${failing[@]}" "$zeph" encode "$work/in/big.mp3" -o "$work/out/big.zeph" --kek "$kek"
  empty_dir "$work/out"
  run_expect_failure 'out/big.mp3: Input/output error' \
    "${failing[@]}" "$zeph" decode "$work/in/big.zeph" -o "$work/out/big.mp3" --kek "$kek"
  empty_dir "$work/out"
}

# No thread to be had, on one CPU (where the pipeline runs on the main
# thread alone): the output's flushing is only a help, and its thread not
# starting must not fail the file; the fsync at Commit does it all.
case_no_threads() {
  [ -f "$fault_shim" ] || { echo "no fault shim" >&2; exit 77; }
  command -v taskset >/dev/null || { echo "no taskset" >&2; exit 77; }
  local cpu
  cpu=$(taskset -pc $$ | sed 's/.*: //; s/[,-].*//')
  big_input "$work/big.mp3"
  local threadless=(env ZEPH_FAULT=threads LD_PRELOAD="$fault_shim"
    ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}verify_asan_link_order=0" taskset -c "$cpu")
  "${threadless[@]}" "$zeph" encode "$work/big.mp3" -o "$work/big.zeph" --kek "$kek" 2>"$work/err" ||
    fail "encode without threads: $(cat "$work/err")"
  decodes_to "$work/big.zeph" "$work/big.mp3"
  "${threadless[@]}" "$zeph" decode "$work/big.zeph" -o "$work/back.mp3" --kek "$kek" 2>"$work/err" ||
    fail "decode without threads: $(cat "$work/err")"
  cmp -s "$work/back.mp3" "$work/big.mp3" || fail "decoded without threads, not the original"
}

# What the commands print on standard output is lost on a full device: that
# must not pass for success either.
case_stdout_full() {
  run_expect_failure 'stdout: No space left on device' \
    sh -c '"$0" info "$1" >/dev/full' "$zeph" "$fixtures/sample.mp3"
  run_expect_failure 'stdout: No space left on device' \
    sh -c '"$0" info --json "$1" >/dev/full' "$zeph" "$fixtures/sample.mp3"
  run_expect_failure 'stdout: No space left on device' \
    sh -c '"$0" wrap-key --kek "$1" >/dev/full' "$zeph" "$kek"
}

# A folder whose permission bits forbid writing. Root ignores them, so as
# root the program runs as nobody (setpriv).
case_no_permission() {
  local as=()
  if [ "$(id -u)" -eq 0 ]; then
    command -v setpriv >/dev/null || { echo "no setpriv to run as nobody" >&2; exit 77; }
    id nobody >/dev/null 2>&1 || { echo "no user nobody" >&2; exit 77; }
    as=(setpriv --reuid=nobody --regid="$(id -g nobody)" --clear-groups)
    "${as[@]}" test -x "$zeph" || { echo "nobody cannot run $zeph" >&2; exit 77; }
  fi
  mkdir "$work/locked"
  cp "$fixtures/sample.mp3" "$work/in.mp3"
  chmod 0644 "$work/in.mp3"
  chmod 0555 "$work/locked"
  run_expect_failure "locked.*Permission denied" \
    "${as[@]}" "$zeph" encode "$work/in.mp3" -o "$work/locked/x.zeph" --kek "$kek"
  run_expect_failure "locked.*Permission denied" "${as[@]}" "$zeph" encode "$work/in.mp3" -d "$work/locked" \
    --kek "$kek"
  empty_dir "$work/locked"
  # A read-only output of its own that exists: --force may not replace
  # it behind the owner's back either.
  chmod 0755 "$work/locked"
  "$zeph" encode "$work/in.mp3" -o "$work/locked/x.zeph" --kek "$kek" || fail "setup encode"
  chmod 0555 "$work/locked"
  local before
  before=$(sha256sum <"$work/locked/x.zeph")
  run_expect_failure "Permission denied" \
    "${as[@]}" "$zeph" encode "$work/in.mp3" -o "$work/locked/x.zeph" --kek "$kek" --force
  [ "$(sha256sum <"$work/locked/x.zeph")" = "$before" ] || fail "the existing output changed"
  [ "$(ls -A "$work/locked")" = x.zeph ] || fail "stray files: $(ls -A "$work/locked")"
}

# group_alive PGID: some process of group PGID still runs (zombies aside:
# in a container nobody may reap an orphan).
group_alive() {
  local stat fields
  for stat in /proc/[0-9]*/stat; do
    fields=$(cat "$stat" 2>/dev/null) || continue
    # After the command name: state, parent, process group.
    read -r -a fields <<<"${fields##*) }"
    [ "${fields[0]}" != Z ] && [ "${fields[2]}" = "$1" ] && return 0
  done
  return 1
}

# start_zeph ARGS...: runs zeph ARGS in the background in a process group
# of its own, whatever processes it makes, with stderr in $work/err; sets
# $pid (also the group's id).
start_zeph() {
  setsid "$zeph" "$@" 2>"$work/err" &
  pid=$!
}

# signal_all SIG: SIG to every process of the program's group. The program
# may have ended by now: that is not an error.
signal_all() {
  kill -"$1" -- -"$pid" 2>/dev/null || true
}

# wait_all: reaps the program and waits until no process of its group runs
# any more, so that nothing can still write when the outcome is judged.
# Sets $rc to the program's exit status.
wait_all() {
  rc=0
  wait "$pid" 2>/dev/null || rc=$?
  while group_alive "$pid"; do :; done
}

# kill_midway THRESHOLD OUTPUT CHECK ARGS...: starts zeph ARGS writing into
# $work/out and sends all of it $signal (default KILL) once its output holds
# at least THRESHOLD bytes (or once it has ended, if it is faster than the
# watcher). Whenever the signal landed, the promise is the same: the folder
# holds either OUTPUT, complete (it passes CHECK), or nothing, apart from
# temporaries matching $leftover where that is set.
kill_midway() {
  local threshold=$1 expect_out=$2 check=$3
  shift 3
  mkdir -p "$work/out"
  local size=-1 fd name='' leftover=${leftover:-} sig=${signal:-KILL}
  start_zeph "$@"
  while alive "$pid"; do
    size=$(written_size "$pid" "$work/out")
    if [ "$size" -ge "$threshold" ]; then
      fd=$(fd_into "$pid" "$work/out")
      [ -n "$fd" ] && name=$(readlink "$fd")
      break
    fi
  done
  signal_all "$sig"
  wait_all
  # A file system without unnamed temporary files (overlayfs before Linux
  # 6.6, say) makes the program write under a visible temporary name,
  # which SIGKILL leaves behind.
  case $name in */.zeph-tmp-??????????) [ "$sig" = KILL ] && leftover=${name##*/} ;; esac
  local f found=''
  for f in "$work/out"/* "$work/out"/.[!.]*; do
    [ -e "$f" ] || continue
    if [ "$f" = "$expect_out" ]; then
      found=yes
      continue
    fi
    # shellcheck disable=SC2254
    case ${f##*/} in
      $leftover) [ -n "$leftover" ] || fail "left behind in $work/out: ${f##*/}" ;;
      *) fail "left behind in $work/out: ${f##*/}" ;;
    esac
  done
  case $rc in
    0) [ -n "$found" ] || fail "'$*' succeeded without its output: $(ls -A "$work/out")" ;;
    $((128 + $(kill -l "$sig")))) ;;
    *) fail "'$*' exited $rc: $(cat "$work/err")" ;;
  esac
  # Complete or absent: a killed program may have put its output in place
  # just before the signal landed.
  [ -z "$found" ] || "$check" "$expect_out"
  echo "SIG$sig with $size bytes written: exit $rc; output ${found:-absent}; left: $(ls -A "$work/out")" >&2
  rm -rf "$work/out"
}

case_killed_encode() {
  big_input "$work/big.mp3"
  local size
  size=$(stat -c %s "$work/big.mp3")
  check() { decodes_to "$1" "$work/big.mp3"; }
  kill_midway 1 "$work/out/big.zeph" check encode "$work/big.mp3" -o "$work/out/big.zeph" --kek "$kek"
  kill_midway $((size / 2)) "$work/out/big.zeph" check encode "$work/big.mp3" -o "$work/out/big.zeph" \
    --kek "$kek"
  # Uninterrupted, the same command leaves the complete, correct output.
  mkdir "$work/out"
  "$zeph" encode "$work/big.mp3" -o "$work/out/big.zeph" --kek "$kek" || fail "encode"
  check "$work/out/big.zeph"
}

case_killed_decode() {
  big_input "$work/big.mp3"
  "$zeph" encode "$work/big.mp3" -o "$work/big.zeph" --kek "$kek" || fail "setup encode"
  local size
  size=$(stat -c %s "$work/big.mp3")
  check() { cmp -s "$1" "$work/big.mp3" || fail "$1 is not the original"; }
  kill_midway 1 "$work/out/big.mp3" check decode "$work/big.zeph" -o "$work/out/big.mp3" --kek "$kek"
  kill_midway $((size / 2)) "$work/out/big.mp3" check decode "$work/big.zeph" -o "$work/out/big.mp3" \
    --kek "$kek"
}

# Where unnamed temporary files are not available (forced here with
# ZEPH_NO_TMPFILE=1) the output grows under a visible temporary name. A
# signal the program can catch removes it; SIGKILL cannot be caught, so the
# temporary stays behind, but the output's own name never appears.
case_killed_visible_temp() {
  big_input "$work/big.mp3"
  export ZEPH_NO_TMPFILE=1
  check() { decodes_to "$1" "$work/big.mp3"; }
  local sig
  for sig in TERM INT HUP; do
    signal=$sig kill_midway 1 "$work/out/big.zeph" check encode "$work/big.mp3" -o "$work/out/big.zeph" \
      --kek "$kek"
  done
  signal=KILL leftover='.zeph-tmp-??????????' kill_midway 1 "$work/out/big.zeph" check \
    encode "$work/big.mp3" -o "$work/out/big.zeph" --kek "$kek"
}

# change_input_midway ACTION: starts an encode of a large input, stops the
# process once it has read part of it, applies ACTION to the input, lets it
# go on. Sets $pos to the read position at the stop (-1: it had finished).
change_input_midway() {
  local action=$1
  start_zeph encode "$work/in/big.mp3" -o "$work/big.zeph" --kek "$kek"
  pos=-1
  while alive "$pid"; do
    pos=$(read_position "$pid" "$work/in/big.mp3")
    if [ "$pos" -gt 0 ]; then
      signal_all STOP
      pos=$(read_position "$pid" "$work/in/big.mp3")
      break
    fi
  done
  $action
  signal_all CONT
  wait_all
}

# Removed while being read: the open file still holds every byte, so the
# output is complete and correct.
case_input_removed() {
  mkdir "$work/in"
  big_input "$work/in/big.mp3"
  cp "$work/in/big.mp3" "$work/original.mp3"
  remove() { rm -f "$work/in/big.mp3"; }
  change_input_midway remove
  echo "removed at read position $pos" >&2
  [ "$rc" -eq 0 ] || fail "encode failed ($rc): $(cat "$work/err")"
  decodes_to "$work/big.zeph" "$work/original.mp3"
}

# Cut short while being read: the program sees a shorter stream. Its output
# is then an exact encoding of a prefix of the original, no shorter than
# what was left, or there is no output and one message.
case_input_truncated() {
  mkdir "$work/in"
  big_input "$work/in/big.mp3"
  cp "$work/in/big.mp3" "$work/original.mp3"
  local size half
  size=$(stat -c %s "$work/original.mp3")
  half=$((size / 2))
  cut() { truncate -s "$half" "$work/in/big.mp3"; }
  change_input_midway cut
  echo "cut to $half bytes at read position $pos" >&2
  if [ "$rc" -ne 0 ]; then
    [ "$rc" -eq 1 ] && [ "$(wc -l <"$work/err")" -eq 1 ] || fail "exit $rc: $(cat "$work/err")"
    [ ! -e "$work/big.zeph" ] || fail "a failed encode left output"
    return
  fi
  "$zeph" decode "$work/big.zeph" -o "$work/check.mp3" --kek "$kek" || fail "output does not decode"
  local got
  got=$(stat -c %s "$work/check.mp3")
  echo "the output holds $got of the $size bytes" >&2
  [ "$got" -ge "$half" ] && [ "$got" -le "$size" ] || fail "decoded $got bytes of $size (cut at $half)"
  cmp -s -n "$got" "$work/check.mp3" "$work/original.mp3" || fail "decoded bytes are not the original's"
}

"case_$case_name"
