# SPDX-License-Identifier: BSD-2-Clause
# libFuzzer options shared by CI and the long runs; sourced with $target set.
# shellcheck shell=bash
ZEPH_FUZZ_OPTIONS=(-dict=fuzz/mpeg.dict -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
case ${target:-} in
  # A few frames are enough for windows of 7 to 4096 bytes; the corpus
  # stays small.
  fuzz_host_readers) ZEPH_FUZZ_OPTIONS+=(-max_len=2048) ;;
  # GLib keeps what its constructor allocates at load (fuzz/lsan-glib.supp).
  fuzz_zephdec)
    ZEPH_FUZZ_OPTIONS+=(-max_len=4096)
    export LSAN_OPTIONS=suppressions=$ZEPH_ROOT/fuzz/lsan-glib.supp
    ;;
  *) ZEPH_FUZZ_OPTIONS+=(-max_len=4096) ;;
esac
