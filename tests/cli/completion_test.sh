#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# The shell completions of zeph: bash's candidates as a user sees them
# after sourcing the script, zsh's as its option specs, and for both that
# each command completes exactly the long options its --help lists.
# Usage: completion_test.sh ZEPH_PROGRAM COMPLETION_FOLDER
set -u
zeph=$(realpath "$1")
folder=$(realpath "$2")
failed=0
fail() {
  echo "FAIL: $*" >&2
  failed=1
}

# The long options a command's --help lists, one a line, sorted.
help_options() {
  "$zeph" "$1" --help | grep -E '^ +(-[a-zA-Z0-9], )?--' | grep -oE -- '--[a-z-]+' | sort -u
}

# bash: what _zeph offers for the words given (the last is the one completed).
source "$folder/zeph.bash" || fail "zeph.bash does not source"
complete -p zeph | grep -q -- '-F _zeph' || fail "complete -p zeph: $(complete -p zeph 2>&1)"
candidates() {
  COMP_WORDS=("$@")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  _zeph
  printf '%s\n' "${COMPREPLY[@]}" | sort
}
[ "$(candidates zeph en)" = encode ] || fail "zeph en<TAB>: $(candidates zeph en)"
[ "$(candidates zeph encode --k | tr '\n' ' ')" = "--kek --kek-file " ] ||
  fail "zeph encode --k<TAB>: $(candidates zeph encode --k)"
[ "$(candidates zeph help de)" = decode ] || fail "zeph help de<TAB>: $(candidates zeph help de)"
for cmd in encode decode info wrap-key rekey new-kek; do
  [ "$(candidates zeph "$cmd" --)" = "$(help_options "$cmd")" ] ||
    fail "bash: options of $cmd differ from its --help: $(candidates zeph "$cmd" --)"
done

scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
cd "$scratch" || exit 1
mkdir sub
touch a.mp3 B.MP3 c.zeph D.ZEPH notes.txt
ln -s a.mp3 link.txt
[ "$(candidates zeph encode '')" = "$(printf '%s\n' B.MP3 a.mp3 sub)" ] ||
  fail "zeph encode <TAB>: $(candidates zeph encode '')"
[ "$(candidates zeph decode -f '')" = "$(printf '%s\n' D.ZEPH c.zeph sub)" ] ||
  fail "zeph decode -f <TAB>: $(candidates zeph decode -f '')"
[ "$(candidates zeph encode -d '')" = sub ] || fail "zeph encode -d <TAB>: $(candidates zeph encode -d '')"
[ -z "$(candidates zeph encode --kek '')" ] || fail "a key is not completed"

# zsh: the option specs each command hands to _arguments, caught by a stub.
if command -v zsh > /dev/null; then
  zsh -n "$folder/_zeph" || fail "_zeph: zsh syntax"
  for cmd in encode decode info wrap-key rekey new-kek; do
    got=$(zsh -f -c '
      _arguments() {
        if [[ $1 == -C ]]; then state=args; return 0; fi
        print -rl -- "$@"
      }
      _describe() { :; }
      words=("$1")
      source "$2"' zsh "$cmd" "$folder/_zeph" | grep -oE -- '--[a-z-]+' | sort -u)
    [ "$got" = "$(help_options "$cmd")" ] || fail "zsh: options of $cmd differ from its --help: $got"
  done
else
  echo "zsh not installed: its completion not tested" >&2
fi
exit $failed
