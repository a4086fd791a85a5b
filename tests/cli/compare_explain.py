#!/usr/bin/env python3
# SPDX-License-Identifier: BSD-2-Clause
"""Sorts the differences of a compare_programs.sh run (its --keep folder)
between zeph at dda8869 (before the speed and memory rework) and main into
the deliberate changes made meanwhile, each with its commit, and lists
whatever none of them explains. Exit status 1 if anything is unexplained.

    tests/cli/compare_explain.py FOLDER

The rules know the messages of those commits; a newer deliberate change
needs a rule of its own here.
"""
import collections
import json
import re
import sys

ONE_KEY_NEW = (" under this run's ContentKey; nothing written (a retry may work: each run draws another key; "
               "--allow-inexact keeps such output)")
ONE_KEY_OLD = "; nothing written (--allow-inexact keeps such output)"


def load(path):
    records = {}
    with open(path) as f:
        for line in f:
            parts = line.split()
            records[parts[0]] = dict(x.split("=", 1) for x in parts[1:])
    return records


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: compare_explain.py FOLDER")
    work = sys.argv[1]
    old, new = load(work + "/old.records"), load(work + "/new.records")

    def text(side, case, what):
        with open(f"{work}/{side}/{case}.{what}", "rb") as f:
            return f.read().decode("utf-8", "replace")

    def explain(case, differ):
        if "big-sync-run" in case:
            return "a 70 MiB sync run: refused before (64 MiB cap), encoded now (32ad5fc, the rework's aim)"
        if case.startswith("encode-allow-"):
            return "--allow-inexact from a file keeps the last of 8 keys, not the first (0940dd3)"
        if case.startswith("decode-allow-"):
            return "decode of that --allow-inexact output (0940dd3)"
        eo, en = text("old", case, "stderr"), text("new", case, "stderr")
        if case.startswith("encode") and differ <= {"stderr"}:
            if ONE_KEY_NEW in en and en.replace(ONE_KEY_NEW, ONE_KEY_OLD) == eo:
                return "one key only (standard input): the refusal reworded, same offset and count (0940dd3)"
            if "no ContentKey worked (8 tried)" in en and "decoding would not give the input back" in eo:
                return "from a file: 8 keys tried before refusing (0940dd3)"
            if "not a stream this format enciphers" in en or "free-format bit rate" in en:
                return "encode names a stream it does not encipher (d939994)"
        if case.startswith("decode") and differ <= {"stderr"}:
            stripped = re.sub(r": \d+ frames deciphered, ", ": ", en)
            stripped = "".join(l for l in stripped.splitlines(True) if "ends inside a frame" not in l)
            if stripped == eo:
                if "ends inside a frame" in en:
                    return "decode warns of a stream cut inside a frame (253bcee); -v counts frames (b603379)"
                return "decode -v counts the frames deciphered (b603379)"
        if case.startswith("info"):
            if differ == {"stdout"} and "json" in case:
                jo = json.loads(text("old", case, "stdout"))
                jn = json.loads(text("new", case, "stdout"))
                moved = set()
                for key, value in jo.items():
                    if key == "frames":
                        for fk, fv in value.items():
                            if fv != jn["frames"].get("enciphered" if fk == "total" else fk):
                                moved.add("frames." + fk)
                    elif value != jn.get(key):
                        moved.add(key)
                if moved - {"bitRate", "durationSeconds"}:
                    return None
                why = "info --json: fields added, frames.total named frames.enciphered (d939994, 746566b)"
                if moved:
                    why += "; " + " and ".join(sorted(moved)) + " of the audio a player finds"
                return why
            if differ == {"stdout"}:
                return "info text: the report rewritten and extended (d939994, b29eec3)"
            if "rc" in differ and ("not a stream this format enciphers" in en or "free-format bit rate" in en):
                return "info fails a plain stream it would not encipher, and names it (d939994, 0f7c215)"
        return None

    counts = collections.Counter()
    example = {}
    unexplained = []
    for case, a in old.items():
        b = new[case]
        if a == b:
            continue
        differ = {k for k in set(a) | set(b) if a.get(k) != b.get(k)}
        why = explain(case, differ)
        if why is None:
            unexplained.append(case)
            continue
        counts[why] += 1
        example.setdefault(why, case)
    for why, n in counts.most_common():
        print(f"{n:6d}  {why}  (e.g. {example[why]})")
    for case in unexplained:
        print(f"UNEXPLAINED  {case}")
    print(f"{len(old)} cases: {len(old) - sum(counts.values()) - len(unexplained)} identical, "
          f"{sum(counts.values())} explained, {len(unexplained)} unexplained")
    return 1 if unexplained else 0


if __name__ == "__main__":
    sys.exit(main())
