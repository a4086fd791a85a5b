#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The program's key sources beyond the options: the key-file variables
# (ZEPH_KEK_FILE, ZEPH_WRAPPED_KEY_FILE) and the user's key file
# ($XDG_CONFIG_HOME/zeph/keys), the last source of decode and info, never
# of encode; refused, with the reason, when others may read it.
# user_keys_test.sh ZEPH FIXTURE
set -euo pipefail
zeph=$1
mp3=$2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "user_keys_test: $*" >&2; exit 1; }
unset ZEPH_KEK ZEPH_WRAPPED_KEY ZEPH_KEK_FILE ZEPH_WRAPPED_KEY_FILE
export HOME=$work/home XDG_CONFIG_HOME=$work/config
mkdir -p "$HOME" "$XDG_CONFIG_HOME/zeph"
keys=$XDG_CONFIG_HOME/zeph/keys
cd "$work"
printf '5EC0DE7A11\n' >kek
chmod 600 kek
"$zeph" wrap-key --kek-file kek >wrapped
chmod 600 wrapped
"$zeph" encode -q --kek-file kek -o v2.zeph "$mp3"
"$zeph" encode -q --wrapped-key-file wrapped -o v3.zeph "$mp3"

# The key-file variables, for every command that takes a key.
ZEPH_KEK_FILE=$work/kek "$zeph" decode -q -c v2.zeph >out && cmp -s out "$mp3" || fail "ZEPH_KEK_FILE: decode"
ZEPH_WRAPPED_KEY_FILE=$work/wrapped "$zeph" decode -q -c v3.zeph >out && cmp -s out "$mp3" ||
  fail "ZEPH_WRAPPED_KEY_FILE: decode"
ZEPH_KEK_FILE=$work/kek "$zeph" encode -q -o v2b.zeph "$mp3" || fail "ZEPH_KEK_FILE: encode"
ZEPH_KEK_FILE=$work/kek "$zeph" decode -q -c v2b.zeph | cmp -s - "$mp3" || fail "ZEPH_KEK_FILE: encode's key"
rc=0
ZEPH_KEK_FILE=$work/kek ZEPH_WRAPPED_KEY_FILE=$work/wrapped "$zeph" decode -q -c v2.zeph >out 2>err || rc=$?
[ "$rc" = 2 ] && grep -q "ZEPH_KEK_FILE and ZEPH_WRAPPED_KEY_FILE are both set" err || fail "both key-file variables"
ZEPH_KEK=0000000000 ZEPH_KEK_FILE=$work/kek "$zeph" decode -q -c v2.zeph >out 2>err && fail "ZEPH_KEK comes before ZEPH_KEK_FILE"

# The user's key file: comments, blank lines, a wrong key first; each file
# opens with the key that fits it.
{ echo "# my keys"; echo "0000000000  # an old key"; echo; cat kek; cat wrapped; } >"$keys"
chmod 600 "$keys"
for v in 2 3; do
  "$zeph" decode -q -c "v$v.zeph" >out && cmp -s out "$mp3" || fail "the user's key file: decode, version $v"
  "$zeph" info "v$v.zeph" | grep -q "key:        right" || fail "the user's key file: info, version $v"
done
"$zeph" decode -q -o both.mp3 v2.zeph && cmp -s both.mp3 "$mp3" || fail "the user's key file: decode -o"
# Encode never takes a key from it.
rc=0
"$zeph" encode -q -o never.zeph "$mp3" </dev/null 2>err || rc=$?
[ "$rc" = 2 ] && grep -q "a key is needed" err || fail "encode took a key from the user's key file"
# A key option comes first.
rc=0
"$zeph" decode -q --kek 0000000000 -c v2.zeph >out 2>err || rc=$?
[ "$rc" = 1 ] && grep -q "wrong key" err || fail "a key option does not come before the user's key file"
# None of its keys opens the file: a wrong key.
printf '1111111111\n' >"$keys"
rc=0
"$zeph" decode -q -c v2.zeph >out 2>err || rc=$?
[ "$rc" = 1 ] && grep -q "wrong key" err || fail "a user's key file that does not open the file"
# Readable by others: refused, with the reason, as if it were not there.
cat kek >"$keys"
chmod 644 "$keys"
rc=0
"$zeph" decode -q -c v2.zeph </dev/null >out 2>err || rc=$?
grep -q "warning: $keys: permissions 0644 let other users read or change it; refused (chmod 600 it)" err ||
  fail "a user's key file others may read: no reason given ($(cat err))"
[ "$rc" = 2 ] && grep -q "a key is needed" err || fail "a user's key file others may read was used"
# A line that is no key.
chmod 600 "$keys"
printf '5EC0DE7A11\nnot a key\n' >"$keys"
rc=0
"$zeph" decode -q -c v2.zeph </dev/null >out 2>err || rc=$?
grep -q "$keys: line 2: neither a KEK (10 hex digits) nor a WrappedKeyBlock (32 hex digits)" err ||
  fail "a line that is no key: no reason given ($(cat err))"
# XDG_CONFIG_HOME unset: ~/.config/zeph/keys.
mkdir -p "$HOME/.config/zeph"
cat kek >"$HOME/.config/zeph/keys"
chmod 600 "$HOME/.config/zeph/keys"
(unset XDG_CONFIG_HOME; "$zeph" decode -q -c v2.zeph >out) && cmp -s out "$mp3" || fail "~/.config/zeph/keys"
echo "user_keys_test: key-file variables and the user's key file as documented"
