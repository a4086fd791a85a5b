#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# CI stage: the docs/batch.md recipe for many machines, for real. Two ssh
# "hosts" on this machine (sshd on 127.0.0.1, two ports, each with its own
# host key and its own folder holding its copy of the key file), a shared
# folder of a few hundred small MP3 files, and GNU parallel sending
# `zeph encode` to both. Checked: every output decodes byte-exact; the
# merged report lists every file once; no key is in any process's argv or
# environment on either host while the job runs; one host's run killed and
# the same command run again completes the job. Runs as root (sshd).
set -euo pipefail
source "$(dirname "$0")/../lib/common.sh"
cd "$ZEPH_ROOT"
ensure_packages "${ZEPH_BASE_PACKAGES[@]}" parallel openssh-server openssh-client jq
if [ "$(id -u)" -ne 0 ]; then
  echo "parallel stage: needs root, to run sshd" >&2
  exit 1
fi
configure_build release
zeph=$(realpath build/release/tools/zeph/zeph)

work=$(mktemp -d /tmp/zeph-parallel-XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "parallel stage: $*" >&2
  exit 1
}

# The catalogue: 300 copies of the fixtures that encode, in a shared folder.
shared=$work/shared
mkdir -p "$shared/in" "$shared/out"
fixtures=(mpeg1-l3-cbr128 mpeg1-l3-vbr mpeg2-l3-24k mpeg25-l3-8k sample mpeg1-l3-id3v2)
for i in $(seq 0 299); do
  cp "tests/fixtures/${fixtures[i % ${#fixtures[@]}]}.mp3" "$shared/in/t$i.mp3"
done
# One input is a FIFO the stage holds open and never ends, so that the zeph
# that takes it is surely still running when it is killed, on a slow
# machine or a fast one; for the second run it becomes the file it stands for.
fed=$shared/in/t150.mp3
rm "$fed"
mkfifo "$fed"
exec 3<>"$fed"
find "$shared/in" -name '*.mp3' | sort >"$shared/list"

# One KEK for the catalogue; each host holds it in its own key file.
kek=$("$zeph" new-kek -o - | tr -d '\n')
# What the watchers look for, from a file: a pattern in their own argv
# would be found there.
printf '%s\n' "$kek" >"$work/key_pattern"
chmod 600 "$work/key_pattern"
mkdir -p /run/sshd
ssh-keygen -q -t ed25519 -N '' -f "$work/client_key"
cat >"$work/ssh_config" <<CONFIG
Host *
  HostName 127.0.0.1
  User root
  IdentityFile $work/client_key
  IdentitiesOnly yes
  UserKnownHostsFile $work/known_hosts
  StrictHostKeyChecking accept-new
  BatchMode yes
CONFIG

# A free port for a host: sshd is started on one after another until one
# binds (it then answers); one that fails to bind ends at once.
port_base=$((20000 + RANDOM % 20000))
start_host() {
  local name=$1 dir=$work/$1 port pid
  mkdir -p "$dir"
  "$zeph" new-kek -o "$dir/unused.kek" >/dev/null  # the key file made as an operator would: 0600
  printf '%s\n' "$kek" >"$dir/kek"
  chmod 600 "$dir/kek"
  ssh-keygen -q -t ed25519 -N '' -f "$dir/host_key"
  for port in $(seq "$port_base" $((port_base + 50))); do
    port_base=$((port + 1))
    cat >"$dir/sshd_config" <<CONFIG
ListenAddress 127.0.0.1
Port $port
HostKey $dir/host_key
PidFile $dir/sshd.pid
AuthorizedKeysFile $work/client_key.pub
PermitRootLogin prohibit-password
PasswordAuthentication no
KbdInteractiveAuthentication no
UsePAM no
StrictModes no
SetEnv ZEPH_HOST_DIR=$dir
CONFIG
    /usr/sbin/sshd -D -e -f "$dir/sshd_config" 2>"$dir/sshd.log" &
    pid=$!
    # Wait until it answers, or has ended (the port was taken).
    while kill -0 "$pid" 2>/dev/null; do
      if ssh -F "$work/ssh_config" -p "$port" -o ConnectTimeout=5 "$name" true 2>/dev/null; then
        pids+=("$pid")
        printf 'Host %s\n  Port %s\n' "$name" "$port" >>"$work/ssh_hosts"
        return 0
      fi
    done
    wait "$pid" 2>/dev/null || true
  done
  fail "no free port for $name"
}
: >"$work/ssh_hosts"
start_host hosta
start_host hostb
cat "$work/ssh_hosts" "$work/ssh_config" >"$work/ssh_config.all"

# The recipe of docs/batch.md: the command parallel sends names the key
# file through the host's own variable; the key itself never travels.
# shellcheck disable=SC2016 # $ZEPH_HOST_DIR is expanded on the host
encode() {
  parallel --will-cite --ssh "ssh -F $work/ssh_config.all" -S 2/hosta,2/hostb -N 5 \
    "$zeph" encode {} -d "$shared/out" --skip-existing -q --report "$shared/report.jsonl" \
    --kek-file '$ZEPH_HOST_DIR/kek' :::: "$shared/list"
}

# Samples every process's argv and environment while `$1` runs; a key
# found is a failure.
watch_for_keys() {
  local job=$1
  while kill -0 "$job" 2>/dev/null; do
    # One grep over every process, so that a sample takes little time.
    grep -liFz -f "$work/key_pattern" /proc/[0-9]*/cmdline /proc/[0-9]*/environ 2>/dev/null >>"$work/key_seen" || true
  done
}

# First run: the zeph reading the FIFO, on whichever host took it, is
# killed outright once it has it open.
encode >"$work/run1.log" 2>&1 &
run=$!
watch_for_keys "$run" &
watcher=$!
killed=""
while [ -z "$killed" ]; do
  kill -0 "$run" 2>/dev/null || { cat "$work/run1.log" >&2; fail "the run ended while the FIFO was open"; }
  for p in $(pgrep -x zeph || true); do
    for fd in /proc/"$p"/fd/*; do
      [ "$(readlink "$fd" 2>/dev/null)" = "$fed" ] || continue
      host=$(tr '\0' '\n' <"/proc/$p/environ" 2>/dev/null | sed -n 's|^ZEPH_HOST_DIR=.*/||p')
      kill -KILL "$p" 2>/dev/null && killed=$p
      break 2
    done
  done
done
status=0
wait "$run" || status=$?
wait "$watcher" || true
exec 3<&-
[ "$status" -ne 0 ] || fail "the run whose zeph was killed succeeded"
echo "killed ${host:-a host}'s zeph (pid $killed) reading the FIFO; the run ended with status $status"
rm "$fed"
cp "tests/fixtures/${fixtures[150 % ${#fixtures[@]}]}.mp3" "$fed"

# The same command again completes the job.
encode >"$work/run2.log" 2>&1 &
run=$!
watch_for_keys "$run" &
watcher=$!
status=0
wait "$run" || status=$?
wait "$watcher" || true
[ "$status" -eq 0 ] || { cat "$work/run2.log" >&2; fail "the second run failed (status $status)"; }
[ ! -s "$work/key_seen" ] || { cat "$work/key_seen" >&2; fail "a key was in a process's argv or environment"; }

# Every output decodes byte-exact.
"$zeph" decode -r "$shared/out" -d "$work/back" -j 2 -q --kek-file "$work/hosta/kek"
while read -r f; do
  b=$(basename "$f" .mp3)
  cmp -s "$f" "$work/back/$b.mp3" || fail "$b: does not decode to its input"
done <"$shared/list"

# The merged report (docs/batch.md): the newest record of each input.
merged=$(jq -s 'map({(.input): .}) | add | [.[]]' "$shared/report.jsonl")
[ "$(jq length <<<"$merged")" -eq 300 ] || fail "the merged report has $(jq length <<<"$merged") inputs, not 300"
[ "$(jq '[.[] | select(.status == "failed")] | length' <<<"$merged")" -eq 0 ] || fail "the merged report has failures"
[ "$(jq -r '.[].input' <<<"$merged" | sort)" = "$(cat "$shared/list")" ] || fail "the merged report's inputs differ"
! grep -qiF -f "$work/key_pattern" "$shared/report.jsonl" || fail "the report holds the key"
echo "parallel: 300 files over 2 ssh hosts, $(wc -l <"$shared/report.jsonl") report records, every output exact"
