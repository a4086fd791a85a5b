#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Stage: the GStreamer plugin from this build tree (GST_PLUGIN_PATH), in
# real pipelines, against the zeph program of the same tree:
#  - every fixture encode accepts, versions 2 and 3: filesrc ! zephdec !
#    filesink gives exactly zeph decode's bytes; uridecodebin gives exactly
#    the PCM it gives for the MP3;
#  - seeking (zeph_gst_seek_test): time seeks and byte seeks, pulled and
#    pushed, against the MP3 through the same pipelines;
#  - keys: each source, a wrong key, none, a key file others may read, the
#    user's key file ignored for a stream that is not a local file;
#  - bad inputs (cut files, hostile bodies from the fuzz corpora): the same
#    bytes and messages as zeph decode;
#  - the element's peak memory on a long file.
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"

ensure_packages "${ZEPH_BASE_PACKAGES[@]}" gstreamer1.0-tools gstreamer1.0-plugins-base \
  gstreamer1.0-plugins-good gstreamer1.0-plugins-ugly time

configure_build test
build=$ZEPH_ROOT/build/test
zeph=$build/tools/zeph/zeph
seek_test=$build/tests/gst/zeph_gst_seek_test
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Only this tree's plugin, in a registry of its own; no key from the caller.
export GST_PLUGIN_PATH=$build/gst GST_REGISTRY=$scratch/registry.bin
export HOME=$scratch/home XDG_CONFIG_HOME=$scratch/config
unset ZEPH_KEK ZEPH_WRAPPED_KEY ZEPH_KEK_FILE ZEPH_WRAPPED_KEY_FILE
mkdir -p "$HOME" "$XDG_CONFIG_HOME"
gst-inspect-1.0 zeph >"$scratch/inspect.txt"
grep -q "zephdec" "$scratch/inspect.txt" && grep -q "application/x-zeph" "$scratch/inspect.txt" ||
  { cat "$scratch/inspect.txt" >&2; echo "gst-inspect-1.0 zeph: no element or type finder" >&2; exit 1; }

fail() { echo "gst stage: $*" >&2; exit 1; }
kek=$scratch/kek
printf '5EC0DE7A11\n' >"$kek"
chmod 600 "$kek"
wrapped=$scratch/wrapped
"$zeph" wrap-key --kek-file "$kek" >"$wrapped"
chmod 600 "$wrapped"

# element FILE OUT [PROPERTIES...]: filesrc ! zephdec ! filesink; the bus's
# messages (gst-launch's ERROR and WARNING lines) in OUT.msg.
element() {
  local in=$1 out=$2
  shift 2
  : >"$out"
  timeout 60 gst-launch-1.0 filesrc location="$in" ! zephdec "$@" ! filesink location="$out" \
    >"$out.log" 2>&1 || true
  grep -E '^(ERROR|WARNING): from element [^ ]*zephdec[0-9]*: ' "$out.log" |
    sed -E 's/^(ERROR|WARNING): from element [^ ]*zephdec[0-9]*: /\1 /' >"$out.msg" || true
}
# program FILE OUT ARGS...: zeph decode -c; its warnings and failure as the
# element says them (ERROR/WARNING and the message after the file's name).
program() {
  local in=$1 out=$2
  shift 2
  "$zeph" decode "$@" -c "$in" >"$out" 2>"$out.err" || true
  sed -nE "s|^zeph: warning: $in: (.*)|WARNING \1|p; s|^zeph: $in: (.*)|ERROR \1|p" "$out.err" >"$out.msg"
}
# same NAME A B: the same bytes and the same messages.
same() {
  cmp -s "$2" "$3" || fail "$1: the element's bytes differ from zeph decode's ($(cmp "$2" "$3" 2>&1 | head -1))"
  diff -u "$3.msg" "$2.msg" >&2 || fail "$1: the element's messages differ from zeph decode's"
}

log "fixtures, versions 2 and 3: the element against zeph decode, uridecodebin against the MP3"
fixtures=0
for mp3 in tests/fixtures/*.mp3; do
  name=$(basename "$mp3" .mp3)
  for version in 2 3; do
    z=$scratch/$name.v$version.zeph
    if [ "$version" = 2 ]; then keyopt=(--kek-file "$kek"); prop=(kek-file="$kek"); else
      keyopt=(--wrapped-key-file "$wrapped"); prop=(wrapped-key-file="$wrapped"); fi
    "$zeph" encode -q "${keyopt[@]}" -o "$z" "$mp3" 2>/dev/null || continue
    program "$z" "$z.prog" "${keyopt[@]}"
    element "$z" "$z.gst" "${prop[@]}"
    same "$name v$version" "$z.gst" "$z.prog"
    cmp -s "$z.gst" "$mp3" || fail "$name v$version: the element does not give the MP3 back"
    [ "$version" = 2 ] || continue  # the PCM is the same for both versions' clear stream
    for f in "$z" "$mp3"; do
      ZEPH_KEK_FILE=$kek timeout 60 gst-launch-1.0 -q uridecodebin uri="file://$(realpath "$f")" ! \
        audioconvert ! audio/x-raw,format=S16LE ! filesink location="$scratch/$(basename "$f").pcm" \
        >/dev/null 2>&1 || true
    done
    pcm=$scratch/$(basename "$mp3").pcm
    [ -s "$pcm" ] || continue  # a stream GStreamer does not decode (free format, say)
    cmp -s "$scratch/$(basename "$z").pcm" "$pcm" || fail "$name: uridecodebin's PCM differs from the MP3's"
    fixtures=$((fixtures + 1))
  done
done
echo "fixtures: element == zeph decode for versions 2 and 3; $fixtures decode to the MP3's PCM"

log "seeking against the MP3"
# A long file: a minute of VBR with a Xing frame, so that restart points lie
# far from the start.
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=60" -f lavfi -i "anoisesrc=d=60:c=pink:seed=7:a=0.1" \
  -filter_complex amix=inputs=2 -ac 1 -ar 44100 -c:a libmp3lame -q:a 4 -id3v2_version 3 \
  -metadata title="Long one" "$scratch/long.mp3"
"$zeph" encode -q --kek-file "$kek" -o "$scratch/long.zeph" "$scratch/long.mp3"
# Ten minutes of CBR (9.6 MB): seeks far ahead of what was walked, where the
# element lists its way to a restart point before deciphering.
ffmpeg -v error -f lavfi -i "sine=frequency=440:duration=600" -ac 1 -ar 44100 -c:a libmp3lame -b:a 128k \
  -id3v2_version 3 -metadata title="Ten minutes" "$scratch/ten.mp3"
"$zeph" encode -q --kek-file "$kek" -o "$scratch/ten.zeph" "$scratch/ten.mp3"
export ZEPH_KEK_FILE=$kek
for pair in "$scratch/long" "$scratch/ten" "$scratch/mpeg1-l3-id3v2.v2" "$scratch/ffmpeg-vbr-xing.v2"; do
  mp3=$pair.mp3
  [ -e "$mp3" ] || mp3=tests/fixtures/$(basename "${pair%.v2}").mp3
  for mode in decoded bytes; do
    for schedule in pull push; do
      "$seek_test" "$mode" "$schedule" "$pair.zeph" "$mp3" || fail "seeking differs from the MP3's"
    done
  done
done
unset ZEPH_KEK_FILE

log "keys"
z2=$scratch/mpeg1-l3-id3v2.v2.zeph
z3=$scratch/mpeg1-l3-id3v2.v3.zeph
mp3=tests/fixtures/mpeg1-l3-id3v2.mp3
# opens NAME FILE [PROPERTIES...] (with the environment given): the MP3 back.
opens() {
  local name=$1 in=$2
  shift 2
  element "$in" "$scratch/out" "$@"
  cmp -s "$scratch/out" "$mp3" || { cat "$scratch/out.log" >&2; fail "keys, $name: does not open"; }
}
# refuses NAME MESSAGE FILE [PROPERTIES...]: the error, and no audio out.
refuses() {
  local name=$1 message=$2 in=$3
  shift 3
  element "$in" "$scratch/out" "$@"
  grep -qF -- "ERROR $message" "$scratch/out.msg" || { cat "$scratch/out.log" >&2; fail "keys, $name: no error '$message'"; }
  [ ! -s "$scratch/out" ] || fail "keys, $name: audio came out"
}
opens "kek-file" "$z2" kek-file="$kek"
opens "wrapped-key-file (version 3, this build's MasterKey)" "$z3" wrapped-key-file="$wrapped"
ZEPH_KEK=5EC0DE7A11 opens "ZEPH_KEK" "$z2"
ZEPH_WRAPPED_KEY=$(cat "$wrapped") opens "ZEPH_WRAPPED_KEY" "$z3"
ZEPH_KEK_FILE=$kek opens "ZEPH_KEK_FILE" "$z2"
ZEPH_WRAPPED_KEY_FILE=$wrapped opens "ZEPH_WRAPPED_KEY_FILE" "$z3"
refuses "no key" "no key: " "$z2"
printf '0000000000\n' >"$scratch/wrong"
chmod 600 "$scratch/wrong"
refuses "a wrong key" "wrong key" "$z2" kek-file="$scratch/wrong"
ZEPH_KEK=0000000000 refuses "a wrong key in ZEPH_KEK" "wrong key" "$z2"
# The user's key file: comments, a wrong key first, the right ones after;
# each tried in turn.
mkdir -p "$XDG_CONFIG_HOME/zeph"
keys=$XDG_CONFIG_HOME/zeph/keys
{ echo "# my keys"; echo "0000000000   # an old one"; echo; cat "$kek"; cat "$wrapped"; } >"$keys"
chmod 600 "$keys"
opens "the user's key file, version 2" "$z2"
opens "the user's key file, version 3" "$z3"
opens "a property before the user's key file" "$z2" kek-file="$kek"
# Not a local file: only the properties count.
: >"$scratch/fd.out"
timeout 60 gst-launch-1.0 fdsrc fd=0 ! zephdec ! filesink location="$scratch/fd.out" <"$z2" >"$scratch/fd.log" 2>&1 || true
grep -q "no key: a stream that is not a local file" "$scratch/fd.log" ||
  { cat "$scratch/fd.log" >&2; fail "keys: the user's key file was used for a stream from fdsrc"; }
[ ! -s "$scratch/fd.out" ] || fail "keys: audio came out of fdsrc without a property"
ZEPH_KEK=5EC0DE7A11 timeout 60 gst-launch-1.0 fdsrc fd=0 ! zephdec ! filesink location="$scratch/fd.out" \
  <"$z2" >"$scratch/fd.log" 2>&1 || true
[ ! -s "$scratch/fd.out" ] || fail "keys: ZEPH_KEK was used for a stream from fdsrc"
timeout 60 gst-launch-1.0 fdsrc fd=0 ! zephdec kek-file="$kek" ! filesink location="$scratch/fd.out" <"$z2" \
  >"$scratch/fd.log" 2>&1 || true
cmp -s "$scratch/fd.out" "$mp3" || fail "keys: the kek-file property does not open a stream from fdsrc"
# A key file others may read: refused, with the reason.
chmod 644 "$keys"
refuses "a user's key file others may read" "no key: $keys: permissions 0644" "$z2"
rm -f "$keys"
echo "keys: every source opens; wrong, none, readable by others and not local refused"

log "bad inputs: the element against zeph decode"
bad=0
header=$(head -c 26 "$z2" | od -An -tx1 | tr -d ' \n')
while IFS= read -r body; do
  z=$scratch/bad.zeph
  { head -c 26 "$z2"; cat "$body"; } >"$z"
  program "$z" "$z.prog" --kek-file "$kek"
  element "$z" "$z.gst" kek-file="$kek"
  same "$(basename "$(dirname "$body")")/$(basename "$body")" "$z.gst" "$z.prog"
  bad=$((bad + 1))
done < <(find fuzz/regressions -type f ! -name '*.md' | sort; find fuzz/corpus/fuzz_chunk -type f | sort | awk 'NR % 12 == 1')
[ -n "$header" ]
# A file cut inside its header, and at several places in its body.
size=$(stat -c %s "$z2")
for cut in 3 12 25 26 27 400 4000 $((size / 2)) $((size - 200)) $((size - 1)); do
  z=$scratch/cut.zeph
  head -c "$cut" "$z2" >"$z"
  program "$z" "$z.prog" --kek-file "$kek"
  element "$z" "$z.gst" kek-file="$kek"
  same "cut at $cut" "$z.gst" "$z.prog"
  bad=$((bad + 1))
done
echo "bad inputs: $bad give the element exactly zeph decode's bytes and messages"

log "peak memory"
# A long file of back-to-back copies (about 100 MB): the element's peak
# over the same pipeline's without it.
for _ in $(seq 1 25); do cat "$scratch/long.zeph"; done >"$scratch/big.zeph"
peak() { /usr/bin/time -f %M gst-launch-1.0 -q "$@" 2>&1 >/dev/null | tail -1; }
with=$(peak filesrc location="$scratch/big.zeph" ! zephdec kek-file="$kek" ! fakesink)
without=$(peak filesrc location="$scratch/big.zeph" ! fakesink)
echo "peak memory: $with KiB with zephdec, $without KiB without"
[ $((with - without)) -lt $((48 * 1024)) ] || fail "the element's peak memory is $(((with - without) / 1024)) MiB"
log "gst stage passed"
