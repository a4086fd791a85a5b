# SPDX-License-Identifier: BSD-2-Clause
# bash completion for zeph: its commands, the options of each command (as
# its --help lists them), and the files each command takes: .mp3 for
# encode, .zeph for decode, both for info, in any case, and folders.
# Installed as share/bash-completion/completions/zeph.

_zeph_files()
{
    local cur=$1 f lower e
    shift
    while IFS= read -r f; do
        if [[ -d $f ]]; then
            COMPREPLY+=("$f")
            continue
        fi
        lower=${f,,}
        for e in "$@"; do
            if [[ $lower == *."$e" ]]; then
                COMPREPLY+=("$f")
                break
            fi
        done
    done < <(compgen -f -- "$cur")
}

_zeph()
{
    local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD - 1]}
    local cmd="" i opts="" exts=()
    COMPREPLY=()
    for ((i = 1; i < COMP_CWORD; i++)); do
        if [[ ${COMP_WORDS[i]} != -* ]]; then
            cmd=${COMP_WORDS[i]}
            break
        fi
    done
    if [[ -z $cmd ]]; then
        mapfile -t COMPREPLY < <(compgen -W 'encode decode info wrap-key rekey new-kek help --help --version' -- "$cur")
        return
    fi
    case $cmd in
    encode)
        opts='--output --stdout --dir --recursive --files-from --null --report --skip-existing --verify-existing --fail-fast --force --jobs --kek --kek-file --wrapped-key --wrapped-key-file --allow-inexact --allow-partial --quiet --verbose --help'
        exts=(mp3)
        ;;
    decode)
        opts='--output --stdout --dir --recursive --files-from --null --report --skip-existing --verify-existing --fail-fast --force --jobs --strict --kek --kek-file --wrapped-key --wrapped-key-file --quiet --verbose --help'
        exts=(zeph)
        ;;
    info)
        opts='--json --recursive --files-from --null --kek --kek-file --wrapped-key --wrapped-key-file --quiet --verbose --help'
        exts=(zeph mp3)
        ;;
    wrap-key)
        opts='--kek --kek-file --quiet --verbose --help'
        ;;
    rekey)
        opts='--kek --kek-file --wrapped-key --wrapped-key-file --new-kek --new-kek-file --new-wrapped-key --new-wrapped-key-file --recursive --files-from --null --report --skip-existing --fail-fast --force --jobs --quiet --verbose --help'
        exts=(zeph)
        ;;
    new-kek)
        opts='--output --quiet --verbose --help'
        ;;
    help)
        mapfile -t COMPREPLY < <(compgen -W 'encode decode info wrap-key rekey new-kek' -- "$cur")
        return
        ;;
    *) return ;;
    esac
    case $prev in
    -o | --output | --files-from | --report | --kek-file | --wrapped-key-file | --new-kek-file | --new-wrapped-key-file)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    -d | --dir)
        mapfile -t COMPREPLY < <(compgen -d -- "$cur")
        return
        ;;
    --kek-file | --wrapped-key-file)
        mapfile -t COMPREPLY < <(compgen -f -- "$cur")
        return
        ;;
    -j | --jobs | --kek | --wrapped-key) return ;;
    esac
    if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W "$opts" -- "$cur")
    elif ((${#exts[@]} > 0)); then
        _zeph_files "$cur" "${exts[@]}"
    fi
}

complete -o filenames -F _zeph zeph
