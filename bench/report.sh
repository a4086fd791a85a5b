#!/usr/bin/env bash
# SPDX-License-Identifier: BSD-2-Clause
# Ratios from one benchmark run: reads the JSON that zeph_bench wrote
# (--benchmark_format=json, with or without repetitions: medians are used
# when present) and prints Markdown tables. A speed ratio is the peer's
# time over ours for the same work: above 1, the library is faster.
# Usage: bench/report.sh RESULTS.json
set -euo pipefail
[ $# -eq 1 ] || { echo "usage: $0 RESULTS.json" >&2; exit 2; }

jq -r '
  # run name -> {t: real time in ns, v: stream values per iteration}; the
  # minimum over repetitions when there is one, else the median, else the
  # single run.
  def scale: if .time_unit == "ns" then 1 elif .time_unit == "us" then 1e3
             elif .time_unit == "ms" then 1e6 else 1e9 end;
  def rank: if .aggregate_name == "min" then 0 elif .aggregate_name == "median" then 1
            elif .run_type == "iteration" then 2 else 9 end;
  ( [ .benchmarks[] | select(rank < 9) ]
    | group_by(.run_name // .name) | map(min_by(rank))
    | map({key: (.run_name // .name), value: {t: (.real_time * scale), v: (.values // 0), how: (.aggregate_name // "single run")}})
    | from_entries ) as $r
  | def t($n): $r[$n].t;
    def has($n): $r[$n] != null;
    def f2: (. * 100 | round / 100 | tostring);
    def ns: if . >= 1e6 then ((. / 1e6 * 100 | round / 100 | tostring) + " ms")
            elif . >= 1e3 then ((. / 1e3 * 100 | round / 100 | tostring) + " µs")
            else ((. * 10 | round / 10 | tostring) + " ns") end;
    def mbs($n): ($r[$n].v / ($r[$n].t / 1e9) / 1e6 | round | tostring) + " MB/s";
    def peers: ["botan", "libgcrypt", "nettle", "cryptopp"];
    def best($names): [ $names[] | select(has(.)) | {n: ., t: t(.)} ] | if length == 0 then {n: "-/-/-/-", t: null} else min_by(.t) end;
  "Run: \(.context.date), \(.context.num_cpus) CPUs at \(.context.mhz_per_cpu) MHz (benchmark context); each time is the \(($r | to_entries | .[0].value.how) as $h | if $h == "single run" then "single run" else "\($h) over repetitions" end).",
  "",
  "### Block encipherment (conversion to and from standard bytes counted for the peers)",
  "",
  "| blocks per call | zeph | " + (peers | join(" | ")) + " | zeph vs fastest peer |",
  "|---|---|" + (peers | map("---") | join("|")) + "|---|",
  ( ["1", "5"][] as $b
    | select(has("block/\($b)/zeph"))
    | best(peers | map("block/\($b)/" + .))
      as $bp
    | "| \($b) | \(t("block/\($b)/zeph") | ns) | "
      + (peers | map( ("block/\($b)/" + .) as $n
                      | if has($n) then "\(t($n) | ns) (\(t($n) / t("block/\($b)/zeph") | f2)x)" else "-" end)
               | join(" | "))
      + " | \($bp.t / t("block/\($b)/zeph") | f2)x faster than \($bp.n | split("/")[2]) |" ),
  ( select(has("block/1/conversion-only") and has("block/5/conversion-only"))
    | "", "Of each peer'"'"'s time, the conversion alone (no cipher): \(t("block/1/conversion-only") | ns) for 1 block, \(t("block/5/conversion-only") | ns) for 5." ),
  ( select(has("block/1/zeph-bytes") and has("block/5/zeph-bytes") and has("block/5/conversion-only"))
    | best(peers | map("block/5/" + .)) as $bp
    | "", "The hosts'"'"' byte road (`EncryptBlocks` on bytes): \(t("block/1/zeph-bytes") | ns) for 1 block, \(t("block/5/zeph-bytes") | ns) for 5, \(t("block/5/zeph-bytes") / ($bp.t - t("block/5/conversion-only")) | f2) of the fastest peer'"'"'s 5 blocks without the conversion (\($bp.n | split("/")[2]))." ),
  "",
  "### Key setup (a different key on every call)",
  "",
  "| | zeph SetKey | " + (peers | join(" | ")) + " | zeph vs fastest peer |",
  "|---|---|" + (peers | map("---") | join("|")) + "|---|",
  ( select(has("setkey/zeph")) | best(peers | map("setkey/" + .)) as $bp
    | "| 128-bit key schedule | \(t("setkey/zeph") | ns) | "
      + (peers | map( ("setkey/" + .) as $n
                      | if has($n) then "\(t($n) | ns) (\(t($n) / t("setkey/zeph") | f2)x)" else "-" end)
               | join(" | "))
      + " | \($bp.t / t("setkey/zeph") | f2)x faster than \($bp.n | split("/")[1]) |" ),
  "",
  ( select(has("setkey/zeph-same-key") and has("setkey/zeph-any-16-byte-key")) | "Re-key with the key already in place: \(t("setkey/zeph-same-key") | ns); any 16-byte key (ExpandKey, general path): \(t("setkey/zeph-any-16-byte-key") | ns)." ),
  "",
  "### Whole chunk calls (EncodeToZeph, mode 99) over a few MB of real MP3",
  "",
  "Peers: only the same frames'"'"' blocks (found once beforehand), with the conversion. Floor: one vectorised read of the buffer.",
  "",
  "| stream | whole-stream call | 4 Ki chunks | 4 Ki / whole | zeph blocks alone | fastest peer, blocks alone | whole call vs that peer | floor |",
  "|---|---|---|---|---|---|---|---|",
  ( ["mpeg1-128k", "mpeg1-vbr", "mpeg2-24k"][] as $s
    | select(has("chunk/\($s)/whole/zeph") and has("chunk/\($s)/4096/zeph") and has("chunk/\($s)/blocks/zeph") and has("chunk/\($s)/floor"))
    | best(peers | map("chunk/\($s)/blocks/" + .)) as $bp
    | t("chunk/\($s)/whole/zeph") as $w
    | "| \($s) | \($w | ns) (\(mbs("chunk/\($s)/whole/zeph"))) | \(t("chunk/\($s)/4096/zeph") | ns) | \(t("chunk/\($s)/4096/zeph") / $w | f2)x | \(t("chunk/\($s)/blocks/zeph") | ns) | \($bp.n | split("/")[3]): \($bp.t | ns) | \($bp.t / $w | f2)x | \(t("chunk/\($s)/floor") | ns) |" ),
  "",
  "| stream | chunk size (values) | time | throughput | vs whole-stream call |",
  "|---|---|---|---|---|",
  ( ["mpeg1-128k", "mpeg1-vbr", "mpeg2-24k"][] as $s
    | ["4096", "16384", "65536", "262144", "1048576", "whole"][] as $c
    | select(has("chunk/\($s)/\($c)/zeph") and has("chunk/\($s)/whole/zeph"))
    | "| \($s) | \($c) | \(t("chunk/\($s)/\($c)/zeph") | ns) | \(mbs("chunk/\($s)/\($c)/zeph")) | \(t("chunk/\($s)/\($c)/zeph") / t("chunk/\($s)/whole/zeph") | f2)x |" ),
  "",
  ( select(has("scan/no-sync/zeph") and has("scan/no-sync/floor"))
    | "Values with no sync at all (the walk alone): \(t("scan/no-sync/zeph") | ns) (\(mbs("scan/no-sync/zeph"))), \(t("scan/no-sync/zeph") / t("scan/no-sync/floor") | f2)x the memory floor." )
' "$1"
