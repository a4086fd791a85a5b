#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# zeph.exe under wine beside the Linux program:
#   zeph_exe.sh LINUX_ZEPH WINDOWS_DIR FIXTURES WORKDIR
# LINUX_ZEPH is a Linux zeph with the test settings; WINDOWS_DIR holds
# zeph.exe and zeph-test.exe (build/windows-<arch>/tools/zeph). WINEPREFIX
# names a prefix with a running wine server. Every fixture is encoded by
# both with the same ContentKey (ZEPH_RANDOM_SEED): the same exit status and
# messages, byte-identical outputs, and each program decodes the other's
# output back to the input. Then what differs by system: names, pipes,
# NUL and CON, refusals, an unwritable folder, Ctrl-C.
set -euo pipefail
linux=$(realpath "$1")
windir=$(realpath "$2")
fixtures=$(realpath "$3")
work=$4
kek=0123456789
seed=20260101

# A 64-bit program goes to wine64's loader itself: through `wine` it would
# run under start.exe, a process between it and this script.
pe=$(od -An -tu4 -j60 -N4 "$windir/zeph.exe" | tr -d ' ')
machine=$(od -An -tx2 -j$((pe + 4)) -N2 "$windir/zeph.exe" | tr -d ' ')
wine=wine
[ "$machine" = 8664 ] && wine=/usr/lib/wine/wine64
win() { "$wine" "$windir/zeph.exe" "$@"; }
wintest() { "$wine" "$windir/zeph-test.exe" "$@"; }
failures=0
fail() {
  echo "FAIL: $*" >&2
  failures=$((failures + 1))
}
check() {  # check WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] || fail "$1: expected '$2', got '$3'"
}

rm -rf "$work"
mkdir -p "$work/linux" "$work/windows" "$work/back"
cd "$work"

arch=i686
[ "$machine" = 8664 ] && arch=x86-64
echo "zeph.exe ($arch) --version: $(win --version)"
check "--version" "$("$linux" --version)" "$(win --version)"

# Every fixture, as both programs take it: the MP3 fixtures, what players
# make of other streams, and the files encode refuses (both refuse them with
# the same words; with --allow-partial both encode the same bytes).
same=0
for f in "$fixtures"/*.mp3 "$fixtures"/players/* "$fixtures"/refused/*; do
  name=$(basename "$f" .mp3)
  cp "$f" "$name.mp3"
  check "$name: info" "$("$linux" info "$name.mp3" 2>&1)" "$(win info "$name.mp3" 2>&1)"
  case $f in
    */refused/*)
      set +e
      ZEPH_RANDOM_SEED=$seed "$linux" encode --kek "$kek" --allow-partial -o "linux/$name.partial.zeph" "$name.mp3" 2>linux.err
      lrc=$?
      ZEPH_RANDOM_SEED=$seed wintest encode --kek "$kek" --allow-partial -o "windows/$name.partial.zeph" "$name.mp3" 2>windows.err
      wrc=$?
      set -e
      check "$name: encode --allow-partial status" "$lrc" "$wrc"
      check "$name: encode --allow-partial messages" "$(sed 's|linux/|OUT/|g' linux.err)" "$(sed 's|windows/|OUT/|g' windows.err)"
      [ "$lrc" -ne 0 ] || cmp -s "linux/$name.partial.zeph" "windows/$name.partial.zeph" ||
        fail "$name: the --allow-partial outputs differ"
      ;;
  esac
  set +e
  ZEPH_RANDOM_SEED=$seed "$linux" encode --kek "$kek" -o "linux/$name.zeph" "$name.mp3" 2>linux.err
  lrc=$?
  ZEPH_RANDOM_SEED=$seed wintest encode --kek "$kek" -o "windows/$name.zeph" "$name.mp3" 2>windows.err
  wrc=$?
  set -e
  check "$name: encode status" "$lrc" "$wrc"
  check "$name: encode messages" "$(sed 's|linux/|OUT/|g' linux.err)" "$(sed 's|windows/|OUT/|g' windows.err)"
  [ "$lrc" -eq 0 ] || continue
  cmp -s "linux/$name.zeph" "windows/$name.zeph" || fail "$name: the outputs differ"
  "$linux" decode --kek "$kek" -c "windows/$name.zeph" >"back/$name.linux.mp3"
  win decode --kek "$kek" -c "linux/$name.zeph" >"back/$name.windows.mp3"
  cmp -s "back/$name.linux.mp3" "$name.mp3" || fail "$name: Linux does not decode zeph.exe's output back"
  cmp -s "back/$name.windows.mp3" "$name.mp3" || fail "$name: zeph.exe does not decode the Linux output back"
  check "$name: info" "$("$linux" info "linux/$name.zeph" | sed 's|linux/||')" \
    "$(win info "windows/$name.zeph" | sed 's|windows/||')"
  same=$((same + 1))
done
echo "fixtures: $same encoded byte-identical by both and decoded back by each"

# A program is not audio: zeph.exe, given itself, says what it is.
cp "$windir/zeph.exe" self.exe
set +e
said=$(win encode --kek "$kek" -o self.zeph self.exe 2>&1)
rc=$?
set -e
check "zeph.exe encoding itself: status" 1 "$rc"
check "zeph.exe encoding itself: message" "zeph: self.exe: an MZ (Windows) executable, not MPEG audio" "$(tr -d '\r' <<<"$said")"
[ ! -e self.zeph ] || fail "zeph.exe encoding itself: self.zeph was written"

# Version 3: each program's WrappedKeyBlock (random in part) works in the
# other, under the same MasterKey.
wrapped_linux=$("$linux" wrap-key --kek "$kek")
wrapped_windows=$(win wrap-key --kek "$kek")
ZEPH_RANDOM_SEED=$seed "$linux" encode --wrapped-key "$wrapped_windows" -o linux/v3.zeph sample.mp3
ZEPH_RANDOM_SEED=$seed wintest encode --wrapped-key "$wrapped_windows" -o windows/v3.zeph sample.mp3
cmp -s linux/v3.zeph windows/v3.zeph || fail "version 3: the outputs differ"
win decode --wrapped-key "$wrapped_linux" -c linux/v3.zeph | cmp -s - sample.mp3 ||
  fail "version 3: zeph.exe does not decode under the Linux WrappedKeyBlock"

# A name with non-ASCII characters and spaces, its output named after it.
cp sample.mp3 "Grüße aus Köln.mp3"
ZEPH_RANDOM_SEED=$seed wintest encode --kek "$kek" "Grüße aus Köln.mp3"
cmp -s "Grüße aus Köln.zeph" linux/sample.zeph || fail "non-ASCII name: not the Linux output"
# A name past the old 260-character limit (the \\?\ prefix lifts it).
long=$(printf 'folder-%.0s' $(seq 1 18))
mkdir -p "$long/$long/$long"
cp sample.mp3 "$long/$long/$long/a.mp3"
ZEPH_RANDOM_SEED=$seed wintest encode --kek "$kek" "$(pwd)/$long/$long/$long/a.mp3"
cmp -s "$long/$long/$long/a.zeph" linux/sample.zeph || fail "a name longer than 260 characters"
# Standard input and output are binary: nothing is translated.
win decode --kek "$kek" - <"Grüße aus Köln.zeph" | cmp -s - sample.mp3 || fail "pipes: not byte-exact"
# An existing output stays unless --force.
set +e
win encode --kek "$kek" "Grüße aus Köln.mp3" 2>err.txt
check "existing output: status" 1 "$?"
set -e
check "existing output: message" "zeph: Grüße aus Köln.zeph: already exists (use --force to replace it)" "$(cat err.txt)"
cmp -s "Grüße aus Köln.zeph" linux/sample.zeph || fail "existing output: changed"
# The device names: NUL takes the output like /dev/null, CON is a terminal.
win decode --kek "$kek" -o NUL linux/sample.zeph || fail "-o NUL"
set +e
win decode --kek "$kek" -o CON linux/sample.zeph 2>err.txt
check "-o CON: status" 1 "$?"
set -e
check "-o CON: message" \
  "zeph: CON: binary data is not written to a terminal (redirect it, or give -o FILE)" "$(cat err.txt)"

# An unwritable folder: nothing is left in it. Root writes anywhere, but
# not into an immutable folder.
mkdir locked
locked_by=
if [ "$(id -u)" -eq 0 ]; then
  chattr +i locked 2>/dev/null && locked_by=chattr
else
  chmod 555 locked && locked_by=chmod
fi
if [ -n "$locked_by" ]; then
  set +e
  win encode --kek "$kek" -o locked/x.zeph sample.mp3 2>err.txt
  check "unwritable folder: status" 1 "$?"
  set -e
  check "unwritable folder: message" "zeph: locked/x.zeph: cannot create a file in locked: Permission denied" \
    "$(cat err.txt)"
  [ "$locked_by" = chattr ] && chattr -i locked || chmod 755 locked
  [ -z "$(ls -A locked)" ] || fail "unwritable folder: left $(ls -A locked)"
else
  echo "unwritable folder: not tested (neither chattr nor chmod could lock a folder)"
fi

# Ctrl-C while the output is being written: wine hands SIGINT to the
# program as a console event. The input is a FIFO this script holds open,
# so the program is surely waiting in the middle of its output.
mkfifo slow.mp3
exec 7<>slow.mp3
head -c 4096 sample.mp3 >&7
# wine itself, not a subshell, is the process the signal goes to.
"$wine" "$windir/zeph.exe" encode --kek "$kek" -o slow.zeph slow.mp3 2>/dev/null &
pid=$!
for _ in $(seq 600); do
  compgen -G '.zeph-tmp-*' >/dev/null && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
compgen -G '.zeph-tmp-*' >/dev/null || fail "Ctrl-C: no temporary file under way"
kill -INT "$pid"
set +e
wait "$pid"
rc=$?
set -e
exec 7>&-
check "Ctrl-C: status" 130 "$rc"
[ ! -e slow.zeph ] || fail "Ctrl-C: an output under the real name"
compgen -G '.zeph-tmp-*' >/dev/null && fail "Ctrl-C: the temporary file stayed"

# The same with --jobs 2, each worker under way on an input of its own: the
# parent ends its workers and removes their temporary files too.
mkdir jobs
mkfifo jobs/one.mp3 jobs/two.mp3
exec 7<>jobs/one.mp3 8<>jobs/two.mp3
head -c 4096 sample.mp3 >&7
head -c 4096 sample.mp3 >&8
"$wine" "$windir/zeph.exe" encode --kek "$kek" -j 2 jobs/one.mp3 jobs/two.mp3 2>jobs.err &
pid=$!
for _ in $(seq 600); do
  [ "$(compgen -G 'jobs/.zeph-tmp-*' | wc -l)" -ge 2 ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
[ "$(compgen -G 'jobs/.zeph-tmp-*' | wc -l)" -ge 2 ] || fail "Ctrl-C, --jobs 2: not both outputs under way"
kill -INT "$pid"
set +e
wait "$pid"
rc=$?
set -e
exec 7>&- 8>&-
check "Ctrl-C, --jobs 2: status" 130 "$rc"
check "Ctrl-C, --jobs 2: messages" "" "$(cat jobs.err)"
compgen -G 'jobs/*.zeph' >/dev/null && fail "Ctrl-C, --jobs 2: an output under the real name"
compgen -G 'jobs/.zeph-tmp-*' >/dev/null && fail "Ctrl-C, --jobs 2: a worker's temporary file stayed"

# A worker is the program started again, and it reads the command line
# anew: a file gone since the parent planned changes its own plan, never
# the jobs it takes (the parent's, by turns).
mkdir replan
cp sample.mp3 replan/a.mp3
cp sample.mp3 replan/b.mp3
ZEPH_TEST_STOP_AT=workers-starting ZEPH_TEST_STOP_FILE=replan.stop \
  wintest encode --kek "$kek" -r -j 2 replan 2>replan.err &
pid=$!
for _ in $(seq 600); do
  [ -e replan.stop ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
[ -e replan.stop ] || fail "replanned workers: the parent never reached its stop"
rm -f replan/b.mp3 replan.stop
set +e
wait "$pid"
rc=$?
set -e
check "replanned workers: status" 1 "$rc"
"$linux" decode --kek "$kek" -c replan/a.zeph | cmp -s - sample.mp3 || fail "replanned workers: a.mp3 not encoded exactly"
check "replanned workers: the one failure is the missing input" 1 "$(grep -c 'b.mp3' replan.err)"
grep -q 'already exists' replan.err && fail "replanned workers: a job ran twice: $(cat replan.err)"

if [ "$failures" -gt 0 ]; then
  echo "zeph.exe: $failures failures" >&2
  exit 1
fi
echo "zeph.exe: all checks passed"
