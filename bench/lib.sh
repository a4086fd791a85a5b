# SPDX-License-Identifier: BSD-2-Clause
# Shared by the benchmark scripts: what they install and how the release
# benchmark build is configured.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"

# The benchmark and its peers (benchmark-only dependencies), the report's
# and the plot's tools.
ZEPH_BENCH_PACKAGES=(libbenchmark-dev nettle-dev libgcrypt20-dev libbotan-2-dev libcrypto++-dev jq gnuplot-nox)

# bench_build DIR TARGET...: a release build with the benchmark, tests off.
bench_build() {
  local dir=$1
  shift
  cmake -S "$ZEPH_ROOT" -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=Release -DZEPH_WERROR=ON \
    -DZEPH_BUILD_BENCH=ON -DZEPH_BUILD_TESTS=OFF -DZEPH_BUILD_FUZZ=OFF \
    -DZEPH_MASTER_KEY="$(zeph_master_key)" >&2
  cmake --build "$dir" -j"$(nproc)" --target "$@" >&2
}
