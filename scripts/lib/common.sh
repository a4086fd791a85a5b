# SPDX-License-Identifier: BSD-2-Clause
# Shared by the scripts: package checks and the build helpers.
# shellcheck shell=bash

ZEPH_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
export ZEPH_ROOT

# What every build needs; stages add their own.
ZEPH_BASE_PACKAGES=(build-essential cmake ninja-build pkg-config googletest libgtest-dev
  nettle-dev libmpg123-dev lame twolame shineenc ffmpeg zsh
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  dosfstools)

log() { printf '\n== %s\n' "$*" >&2; }

# took NAME START: logs the wall time since START (a $SECONDS reading). The
# stage times in docs/platforms.md are these lines of a 2-core run.
took() { log "$1 took $((SECONDS - $2)) s"; }

# ensure_packages PKG...: installs what is missing when run as root;
# otherwise prints the exact apt-get line and fails.
ensure_packages() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  if [ "$(id -u)" -eq 0 ]; then
    log "installing ${missing[*]}"
    if [ -z "${ZEPH_APT_UPDATED:-}" ]; then
      apt-get update -q >&2
      export ZEPH_APT_UPDATED=1
    fi
    DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}" >&2
  else
    echo "missing packages; run as root:" >&2
    echo "  sudo apt-get install --no-install-recommends ${missing[*]}" >&2
    return 1
  fi
}

# The MasterKey for builds made by these scripts: taken from the
# environment, else the one kept in build/master-key (drawn once).
zeph_master_key() {
  if [ -n "${ZEPH_MASTER_KEY:-}" ]; then
    printf '%s' "$ZEPH_MASTER_KEY"
    return
  fi
  local f="$ZEPH_ROOT/build/master-key"
  if [ ! -s "$f" ]; then
    mkdir -p "$ZEPH_ROOT/build"
    od -An -N5 -tx1 /dev/urandom | tr -d ' \n' | tr a-f A-F >"$f"
  fi
  cat "$f"
}

# configure_build PRESET [cmake args...]
configure_build() {
  local preset=$1
  shift
  cmake --preset "$preset" -DZEPH_MASTER_KEY="$(zeph_master_key)" "$@" >&2
  cmake --build --preset "$preset" -j"$(nproc)" >&2
}
