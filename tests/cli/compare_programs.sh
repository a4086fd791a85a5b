#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Runs two builds of zeph over the same inputs with the same random source
# and reports every case where their output bytes, exit codes or messages
# differ. For checking that a rework of the program (speed, memory) left
# its behaviour alone: build the earlier commit and the later one (both
# with the test seams, the same MasterKey), then
#
#   tests/cli/compare_programs.sh OLD/zeph NEW/zeph [--big] [--keep DIR] [--seed N]
#
# The inputs: every fixture, the hostile streams of the walker tests (short
# ones dense in decisions too), the inexact streams of the exactness tests
# and the fuzz regression that deciphers inexactly, small forms of the sync
# runs and tag runs that once broke the memory bound (--big adds a 70 MiB
# sync run), and Zeph files whose body is a hostile stream. Each goes
# through encode (a file and standard input, both key versions), decode of
# what encode wrote, info (text and --json) and decode of a plain file, at
# the window sizes the tests use (ZEPH_WINDOW: default, 4096, 7, and 1 on
# small inputs). Then the catalogue commands over a small tree: wrap-key,
# new-kek and rekey (every key kind to every other, again, skipped, refused),
# and encode and decode with -r, -d, --files-from, --report (its seconds
# masked), --skip-existing, key files and key variables. getrandom(2) is
# made repeatable for both programs alike by
# an LD_PRELOAD shim (tests/support/seeded_getrandom.cpp), so ContentKeys
# and WrappedKeyBlocks match whether or not a build has its own seam.
#
# A case compares: the exit code, standard output, standard error (elapsed
# seconds in -v lines masked), and the name and bytes of every file left in
# the case's folder. Exit status 0 if every case matched, 1 otherwise.
# Needs a C++ compiler, sha256sum and cmp.
set -eu

usage() {
    echo "usage: $0 OLD_ZEPH NEW_ZEPH [--big] [--keep DIR] [--seed N]" >&2
    exit 2
}
[ $# -ge 2 ] || usage
old=$(realpath "$1")
new=$(realpath "$2")
shift 2
big=""
keep=""
seed=1
while [ $# -gt 0 ]; do
    case "$1" in
    --big) big=--big ;;
    --keep) keep=$2; shift ;;
    --seed) seed=$2; shift ;;
    *) usage ;;
    esac
    shift
done
for p in "$old" "$new"; do
    [ -x "$p" ] || { echo "$0: $p is not a program" >&2; exit 2; }
    # A shipped build reads no ZEPH_WINDOW: its cases at small windows
    # would differ from a seamed build's without any change of behaviour.
    grep -qa ZEPH_WINDOW "$p" || {
        echo "$0: $p was built without the test seams (ZEPH_TEST_SEAMS=ON)" >&2
        exit 2
    }
done

root=$(cd "$(dirname "$0")/../.." && pwd)
if [ -n "$keep" ]; then
    rm -rf "$keep"
    mkdir -p "$keep"
    work=$(realpath "$keep")
else
    work=$(mktemp -d)
    trap 'rm -rf "$work"' EXIT
fi
cxx=${CXX:-c++}
"$cxx" -std=c++20 -O2 -fPIC -shared -o "$work/seeded_getrandom.so" "$root/tests/support/seeded_getrandom.cpp" -ldl
"$cxx" -std=c++20 -O2 -I"$root/tests" -o "$work/write_compare_inputs" "$root/tests/cli/write_compare_inputs.cpp"

kek=5EC0DE7A11
# A program run as the cases run it: a clean environment, the shim seeded
# (NAME=VALUE arguments before the program add to it or override).
run_with() {
    env -i PATH="$PATH" LC_ALL=C LD_PRELOAD="$work/seeded_getrandom.so" ZEPH_COMPARE_SEED="$seed" "$@"
}

# The inputs, made once and shared by both sides.
in=$work/in
mkdir -p "$in"
cp "$root"/tests/fixtures/*.mp3 "$in/"
"$work/write_compare_inputs" "$in" "$root/tests/fixtures/mpeg1-l3-cbr128.mp3" $big
# The fuzz regression's values are bytes behind an 18-byte prefix; its key
# string 0000000D23 is the ContentKey drawn from these first bytes.
tail -c +19 "$root/fuzz/regressions/fuzz_chunk/inexact-0000000D23" >"$in/inexact-0000000D23.mp3"
first_0000000D23=000000000000000D0203
wrapped=$(cd "$work" && run_with "$new" wrap-key --kek "$kek")
# Zeph files whose body is a hostile stream: a real header (seeded, so the
# same ContentKey every run) in front of the stream, for decode and info.
(cd "$work" && run_with "$new" encode "$in/sample.mp3" -o "$work/header-source.zeph" --kek "$kek")
for f in "$in"/hostile-*.mp3 "$in"/inexact-4-3.mp3; do
    b=$(basename "$f" .mp3)
    { head -c 26 "$work/header-source.zeph"; cat "$f"; } >"$in/body-$b.zeph"
done

# One case: run the program in a folder of its own, then record what it did.
# one SIDE PROGRAM ID STDIN ENV... -- ARGS...
one() {
    local side=$1 program=$2 id=$3 input=$4
    shift 4
    local envs=()
    while [ "$1" != "--" ]; do envs+=("$1"); shift; done
    shift
    local dir=$work/$side/$id
    mkdir -p "$dir"
    local rc=0
    (cd "$dir" && run_with "${envs[@]}" "$program" "$@" <"$input" >"$dir.stdout" 2>"$dir.stderr.raw") || rc=$?
    sed -E 's/[0-9]+\.[0-9]+ s$/T s/' "$dir.stderr.raw" >"$dir.stderr"
    # A report's seconds differ from run to run.
    find "$dir" -name '*.jsonl' -type f -exec sed -i -E 's/"seconds":[0-9.]+/"seconds":T/' {} +
    {
        printf '%s rc=%s stdout=%s stderr=%s' "$id" "$rc" "$(sha256sum <"$dir.stdout" | cut -c1-16)" \
            "$(sha256sum <"$dir.stderr" | cut -c1-16)"
        (cd "$dir" && find . -type f | LC_ALL=C sort | while read -r f; do
            printf ' %s=%s' "$f" "$(sha256sum <"$f" | cut -c1-16)"
        done)
        echo
    } >>"$work/$side.records"
}

# Every case, in the same order for both sides.
cases() {
    local side=$1 program=$2
    : >"$work/$side.records"
    local f n size w id key keyname windows s
    for f in "$in"/*.mp3; do
        n=$(basename "$f" .mp3)
        size=$(stat -c %s "$f")
        windows="default 4096 7"
        [ "$size" -le 40000 ] && windows="$windows 1"
        [ "$size" -gt 16000000 ] && windows="default"
        one "$side" "$program" "decode-plain-$n" /dev/null -- decode "../../in/$n.mp3" -o back.mp3 --kek "$kek"
        for w in $windows; do
            local wenv=()
            [ "$w" = default ] || wenv=("ZEPH_WINDOW=$w")
            for keyname in v2 v3; do
                if [ "$keyname" = v2 ]; then key=(--kek "$kek"); else key=(--wrapped-key "$wrapped"); fi
                id=$n-w$w-$keyname
                one "$side" "$program" "encode-$id" /dev/null "${wenv[@]}" -- encode "../../in/$n.mp3" -o out.zeph "${key[@]}" -v
                one "$side" "$program" "decode-$id" /dev/null "${wenv[@]}" -- decode "../encode-$id/out.zeph" -o back.mp3 "${key[@]}" -v
                one "$side" "$program" "info-zeph-$id" /dev/null "${wenv[@]}" -- info "../encode-$id/out.zeph" "${key[@]}"
                one "$side" "$program" "info-json-zeph-$id" /dev/null "${wenv[@]}" -- info --json "../encode-$id/out.zeph" "${key[@]}"
            done
            id=$n-w$w
            # Standard input cannot be read again: one ContentKey, whatever comes of it.
            one "$side" "$program" "encode-stdin-$id" "$f" "${wenv[@]}" -- encode - -o - --kek "$kek"
            one "$side" "$program" "info-$id" /dev/null "${wenv[@]}" -- info "../../in/$n.mp3"
            one "$side" "$program" "info-json-$id" /dev/null "${wenv[@]}" -- info --json "../../in/$n.mp3"
        done
        case "$n" in
        inexact-*)
            local envfirst=()
            [ "$n" = inexact-0000000D23 ] && envfirst=("ZEPH_COMPARE_FIRST=$first_0000000D23")
            one "$side" "$program" "encode-allow-$n" /dev/null "${envfirst[@]}" -- encode "../../in/$n.mp3" -o out.zeph --kek "$kek" --allow-inexact
            one "$side" "$program" "decode-allow-$n" /dev/null -- decode "../encode-allow-$n/out.zeph" -o back.mp3 --kek "$kek"
            one "$side" "$program" "encode-stdin-first-$n" "$f" "${envfirst[@]}" -- encode - -o - --kek "$kek"
            one "$side" "$program" "encode-stdin-allow-$n" "$f" "${envfirst[@]}" -- encode - -o - --kek "$kek" --allow-inexact
            for s in 2 3 4 5 6 7 8 9; do
                one "$side" "$program" "encode-seed$s-$n" /dev/null ZEPH_COMPARE_SEED=$s -- encode "../../in/$n.mp3" -o out.zeph --kek "$kek"
                one "$side" "$program" "encode-stdin-seed$s-$n" "$f" ZEPH_COMPARE_SEED=$s -- encode - -o - --kek "$kek"
            done
            ;;
        esac
    done
    for f in "$in"/body-*.zeph; do
        n=$(basename "$f" .zeph)
        for w in default 7; do
            local wenv=()
            [ "$w" = default ] || wenv=("ZEPH_WINDOW=$w")
            id=$n-w$w
            one "$side" "$program" "decode-$id" /dev/null "${wenv[@]}" -- decode "../../in/$n.zeph" -o back.mp3 --kek "$kek" -v
            one "$side" "$program" "decode-stdin-$id" "$f" "${wenv[@]}" -- decode - -o - --kek "$kek"
            one "$side" "$program" "info-$id" /dev/null "${wenv[@]}" -- info "../../in/$n.zeph" --kek "$kek"
            one "$side" "$program" "info-json-$id" /dev/null "${wenv[@]}" -- info --json "../../in/$n.zeph" --kek "$kek"
        done
    done
}

# The catalogue commands and options: wrap-key, new-kek, rekey, -r, -d,
# --files-from, --report, --skip-existing, key files and variables. A case
# that changes files works on copies in its own folder (prep), made from
# the inputs or from what an earlier case of the same side left.
keys=$work/keys
mkdir -p "$keys" "$work/tree/sub/deeper" "$work/lists"
printf '%s\n' "$kek" >"$keys/kek"
printf '%s\n' 0123ABCDEF >"$keys/new.kek"
printf '%s\n' "$wrapped" >"$keys/wrapped"
chmod 600 "$keys"/*
cp "$in/sample.mp3" "$work/tree/a.mp3"
cp "$in/mpeg2-l3-24k.mp3" "$work/tree/sub/B.MP3"
cp "$in/mpeg1-l3-id3v2.mp3" "$work/tree/sub/deeper/c.mp3"
echo "not audio" >"$work/tree/notes.txt"
printf '%s\n' ../../tree/a.mp3 ../../tree/sub/B.MP3 >"$work/lists/list"
printf '%s\0' ../../tree/a.mp3 ../../tree/sub/deeper/c.mp3 >"$work/lists/list0"
catalogue_cases() {
    local side=$1 program=$2
    prep() {
        local dir=$work/$side/$1
        shift
        mkdir -p "$dir"
        cp -r "$@" "$dir/"
    }
    local kf=(--kek-file ../../keys/kek) wf=(--wrapped-key-file ../../keys/wrapped)
    one "$side" "$program" wrap-key /dev/null -- wrap-key --kek "$kek"
    one "$side" "$program" wrap-key-file /dev/null -- wrap-key "${kf[@]}"
    one "$side" "$program" wrap-key-env /dev/null ZEPH_KEK="$kek" -- wrap-key
    one "$side" "$program" wrap-key-wrong-kind /dev/null -- wrap-key "${wf[@]}"
    one "$side" "$program" new-kek /dev/null -- new-kek -o new.kek
    one "$side" "$program" new-kek-print /dev/null -- new-kek -o -
    prep new-kek-exists "$keys/new.kek"
    one "$side" "$program" new-kek-exists /dev/null -- new-kek -o new.kek
    one "$side" "$program" encode-r-d /dev/null -- encode -r ../../tree -d out "${kf[@]}" --report report.jsonl -v
    prep encode-r-beside "$work/tree"
    one "$side" "$program" encode-r-beside /dev/null ZEPH_KEK="$kek" -- encode -r tree
    one "$side" "$program" encode-r-d-v3 /dev/null -- encode -r ../../tree -d out "${wf[@]}"
    one "$side" "$program" encode-files-from /dev/null -- encode --files-from ../../lists/list -d out "${kf[@]}"
    one "$side" "$program" encode-files-from-0 /dev/null -- encode --files-from ../../lists/list0 -0 -d out "${kf[@]}"
    one "$side" "$program" encode-files-from-stdin "$work/lists/list" -- encode --files-from - -d out "${kf[@]}"
    prep encode-exists "$work/$side/encode-r-d/out"
    one "$side" "$program" encode-exists /dev/null -- encode -r ../../tree -d out "${kf[@]}"
    prep encode-skip "$work/$side/encode-r-d/out"
    one "$side" "$program" encode-skip /dev/null -- encode -r ../../tree -d out "${kf[@]}" --skip-existing --report report.jsonl
    prep encode-skip-wrong-key "$work/$side/encode-r-d/out"
    one "$side" "$program" encode-skip-wrong-key /dev/null -- encode -r ../../tree -d out --kek 0000000000 --skip-existing
    one "$side" "$program" decode-r-d /dev/null -- decode -r ../encode-r-d/out -d back "${kf[@]}" --report report.jsonl
    one "$side" "$program" decode-r-d-v3 /dev/null ZEPH_WRAPPED_KEY="$wrapped" -- decode -r ../encode-r-d-v3/out -d back
    prep decode-skip "$work/$side/decode-r-d/back"
    one "$side" "$program" decode-skip /dev/null -- decode -r ../encode-r-d/out -d back "${kf[@]}" --skip-existing
    one "$side" "$program" decode-wrong-kind /dev/null -- decode -r ../encode-r-d/out -d back "${wf[@]}"
    prep rekey-2-2 "$work/$side/encode-r-d/out"
    one "$side" "$program" rekey-2-2 /dev/null -- rekey -r out "${kf[@]}" --new-kek-file ../../keys/new.kek --report report.jsonl -v
    prep rekey-2-3 "$work/$side/encode-r-d/out"
    one "$side" "$program" rekey-2-3 /dev/null -- rekey -r out --kek "$kek" --new-wrapped-key-file ../../keys/wrapped
    prep rekey-3-2 "$work/$side/encode-r-d-v3/out"
    one "$side" "$program" rekey-3-2 /dev/null -- rekey -r out "${wf[@]}" --new-kek 0123ABCDEF
    prep rekey-again "$work/$side/rekey-2-2/out"
    one "$side" "$program" rekey-again /dev/null -- rekey -r out "${kf[@]}" --new-kek-file ../../keys/new.kek
    prep rekey-skip "$work/$side/rekey-2-2/out"
    one "$side" "$program" rekey-skip /dev/null -- rekey -r out "${kf[@]}" --new-kek-file ../../keys/new.kek --skip-existing
    prep rekey-wrong-key "$work/$side/encode-r-d/out"
    one "$side" "$program" rekey-wrong-key /dev/null -- rekey out/a.zeph --kek 0000000000 --new-kek-file ../../keys/new.kek
    one "$side" "$program" rekey-no-new-key /dev/null -- rekey ../../tree/a.mp3 "${kf[@]}"
    one "$side" "$program" rekey-plain /dev/null -- rekey ../../tree/a.mp3 "${kf[@]}" --new-kek-file ../../keys/new.kek
    one "$side" "$program" rekey-stdin /dev/null -- rekey - "${kf[@]}" --new-kek-file ../../keys/new.kek
}

{ cases old "$old" && catalogue_cases old "$old"; } &
{ cases new "$new" && catalogue_cases new "$new"; } &
wait

total=$(wc -l <"$work/new.records")
if [ "$total" -ne "$(wc -l <"$work/old.records")" ]; then
    echo "$0: the two sides ran different numbers of cases" >&2
    exit 1
fi
paste -d '\n' "$work/old.records" "$work/new.records" | paste - - | while IFS="$(printf '\t')" read -r a b; do
    [ "$a" = "$b" ] && continue
    id=${a%% *}
    echo "== $id"
    echo "   old: ${a#* }"
    echo "   new: ${b#* }"
    cmp -s "$work/old/$id.stdout" "$work/new/$id.stdout" || echo "   stdout differs"
    if ! cmp -s "$work/old/$id.stderr" "$work/new/$id.stderr"; then
        diff "$work/old/$id.stderr" "$work/new/$id.stderr" | sed -n '2,12s/^/   /p'
    fi
done >"$work/differences"
differing=$(grep -c '^== ' "$work/differences" || true)
cat "$work/differences"
# How the differences group: the command of the case and what differed.
paste -d ' ' "$work/old.records" "$work/new.records" | awk '
    {
        n = NF / 2
        if ($1 != $(n + 1)) { print "record mismatch: " $1; next }
        delete a; delete b; delete names; what = ""
        for (i = 2; i <= n; ++i) { split($i, kv, "="); a[kv[1]] = kv[2]; names[kv[1]] = 1 }
        for (i = n + 2; i <= NF; ++i) { split($i, kv, "="); b[kv[1]] = kv[2]; names[kv[1]] = 1 }
        for (k in names) if (a[k] != b[k]) what = what " " k
        if (what == "") next
        kind = $1
        sub(/-(body-)?(hostile|inexact|crafted|big|ffmpeg|junk|mpeg|sample|truncated).*/, "", kind)
        sub(/seed[0-9]+/, "seed", kind)
        count[kind ":" what]++
    }
    END { for (k in count) printf "%6d  %s\n", count[k], k }' | sort -k2
echo "$total cases, $differing differ"
[ "$differing" -eq 0 ]
