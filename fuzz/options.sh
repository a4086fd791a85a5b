# libFuzzer options shared by CI and the long runs; sourced with $target set.
# shellcheck shell=bash
ZEPH_FUZZ_OPTIONS=(-dict=fuzz/mpeg.dict -max_len=4096 -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
