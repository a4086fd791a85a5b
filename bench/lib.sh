# SPDX-License-Identifier: BSD-2-Clause
# Shared by the benchmark scripts: what they install and how the release
# benchmark build is configured.
# shellcheck shell=bash
source "$(dirname "${BASH_SOURCE[0]}")/../scripts/lib/common.sh"

# The benchmark and its peers (benchmark-only dependencies), the report's
# and the plot's tools.
ZEPH_BENCH_PACKAGES=(libbenchmark-dev nettle-dev libgcrypt20-dev libbotan-2-dev libcrypto++-dev jq gnuplot-nox)

# The benchmark build's tree (the `bench` preset: release with the benchmark).
ZEPH_BENCH_DIR=$ZEPH_ROOT/build/bench

# bench_build TARGET...: builds those targets of the `bench` preset.
bench_build() {
  (cd "$ZEPH_ROOT" && cmake --preset bench -DZEPH_MASTER_KEY="$(zeph_master_key)" >&2 &&
    cmake --build --preset bench -j"$(nproc)" --target "$@" >&2)
}
